/*
 * Turns an XML text of query descriptions into a map of immutable query models keyed by query
 * name. The load parses the text into a tree, finds the "utarvo_queries" element and builds one
 * model per "query" child; parameters and lists are read by two mutually recursive functions that
 * carry the nesting depth. Failure travels up as a null pointer or false, so one bad parameter
 * anywhere fails the whole load and no partial map is returned. The parser's messages reach the
 * caller's handler through thread-local state that is set only while a load runs.
 */
#include "app/client/impl/utarvo/query_model.h"

#include <cstring>

#include <mxml.h>

#include "base/error_catalogue.h"
#include "base/log.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

// The position of a name is the numeric value of its ParameterType, since the two conversion
// functions below cast between index and enum: "uint8" is 0 and "list" is 9. A new type must be
// added at the same position in both places.
const char* const kTypeNames[] = {"uint8", "uint16", "uint32", "int8", "int16",
                                  "int32", "float",  "double", "raw",  "list"};
constexpr std::size_t kTypeCount = sizeof(kTypeNames) / sizeof(kTypeNames[0]);

// The reader's error callback is kept per thread; so is the handler it forwards to.
thread_local TarvoXmlErrorHandler* t_currentHandler = nullptr;

// The reader's callback receives only the text, with no context pointer, so the handler has to be
// found through the thread-local. A null text is passed on as an empty string.
void forwardXmlError(const char* text) {
  if (t_currentHandler != nullptr) t_currentHandler->error(text == nullptr ? "" : text);
}

// Installs the forwarding callback and the handler on this thread for one load; both are
// cleared when the load ends, whatever its outcome.
class XmlErrorScope {
 public:
  explicit XmlErrorScope(TarvoXmlErrorHandler* handler) {
    t_currentHandler = handler;
    mxmlSetErrorCallback(forwardXmlError);
  }
  // Clears rather than restores what was set before, so only one scope may be active on a thread
  // at a time.
  ~XmlErrorScope() {
    mxmlSetErrorCallback(nullptr);
    t_currentHandler = nullptr;
  }
  XmlErrorScope(const XmlErrorScope&) = delete;
  XmlErrorScope& operator=(const XmlErrorScope&) = delete;
};

// Deleting the root frees the whole tree, including the strings that attribute() returns. Whatever
// a model keeps must therefore be copied before the load ends.
struct TreeDeleter {
  void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};

bool isElement(mxml_node_t* node, const char* name) {
  if (mxmlGetType(node) != MXML_ELEMENT) return false;
  const char* element = mxmlGetElement(node);
  return element != nullptr && std::strcmp(element, name) == 0;
}

// The first direct child element of `parent` with that name, or null.
mxml_node_t* firstChildElement(mxml_node_t* parent, const char* name) {
  for (mxml_node_t* node = mxmlGetFirstChild(parent); node != nullptr;
       node = mxmlGetNextSibling(node)) {
    if (isElement(node, name)) return node;
  }
  return nullptr;
}

// Null means the attribute is absent; an attribute present with an empty value gives an empty
// string. The callers treat the two differently.
const char* attribute(mxml_node_t* node, const char* name) {
  return mxmlElementGetAttr(node, name);
}

// A decimal number up to 4294967295 with an optional sign; '-' negates modulo 2^32.
bool parseQueryId(const std::string& text, std::uint32_t& id, std::string& reason) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Covers both an empty text and a lone sign.
  if (pos == text.size()) {
    reason = "no digits";
    return false;
  }
  std::uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') {
      reason = std::string("unexpected character '") + c + "'";
      return false;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so before each multiplication the value is at most 4294967295 and
    // the 64-bit product cannot overflow, however long the text is.
    if (value > 0xFFFFFFFFull) {
      reason = "above 4294967295";
      return false;
    }
  }
  const std::uint32_t magnitude = static_cast<std::uint32_t>(value);
  // "-1" gives 4294967295 and "-4294967295" gives 1. The id is written only here, so a refused
  // text leaves it untouched.
  id = negative ? static_cast<std::uint32_t>(0u - magnitude) : magnitude;
  return true;
}

// Declared ahead because buildList calls it for the children of a list, and it calls buildList for
// each list it meets.
bool readParameters(mxml_node_t* parent, ParameterContainer& into, int depth);

std::shared_ptr<const ParameterModel> buildList(mxml_node_t* node, int depth) {
  const char* name = attribute(node, "name");
  if (name == nullptr) {
    TLOG(warn) << "Invalid parameter name (empty)";
    return nullptr;
  }
  // A list directly under a request or response has depth 0, so exactly kMaxListDepth nested
  // levels are accepted. The limit also bounds the recursion, and with it the stack a deeply
  // nested input can use.
  if (depth >= QueryModelFactory::kMaxListDepth) {
    TLOG(warn) << "List " << name << " nested deeper than " << QueryModelFactory::kMaxListDepth
               << " levels";
    return nullptr;
  }
  auto children = std::make_shared<ParameterContainer>();
  // Any child node counts here, text included. A list holding only such nodes goes through
  // readParameters, which skips them and leaves the container just as empty.
  if (mxmlGetFirstChild(node) != nullptr) {
    if (!readParameters(node, *children, depth + 1)) return nullptr;
  } else {
    TLOG(debug) << "No request parameters found";
  }
  return std::make_shared<const ParameterModel>(name, ParameterType::LIST, std::string(), false,
                                                std::move(children));
}

std::shared_ptr<const ParameterModel> buildParameter(mxml_node_t* node) {
  const char* name = attribute(node, "name");
  if (name == nullptr) {
    TLOG(warn) << "Invalid parameter name (empty)";
    return nullptr;
  }
  const char* defaultValue = attribute(node, "default");
  bool hex = false;
  if (const char* representation = attribute(node, "representation")) {
    // "hex" is the only representation accepted; any other value, an empty one included, refuses
    // the parameter without a log line. The flag is stored whatever the type is.
    if (std::strcmp(representation, "hex") != 0) return nullptr;
    hex = true;
  }
  const char* typeText = attribute(node, "type");
  if (typeText == nullptr) {
    TLOG(warn) << "mo parameter type";
    return nullptr;
  }
  if (*typeText == '\0') {
    TLOG(warn) << "Invalid parameter type (empty)";
    return nullptr;
  }
  ParameterType type;
  if (!parseParameterType(typeText, type)) return nullptr;
  // A "parameter" of type list describes no element: its elements are empty records.
  std::shared_ptr<const ParameterContainer> children;
  if (type == ParameterType::LIST) children = std::make_shared<const ParameterContainer>();
  // The default is kept as text and is not checked against the type here; a missing default and an
  // empty one become the same empty string.
  return std::make_shared<const ParameterModel>(
      name, type, defaultValue == nullptr ? std::string() : defaultValue, hex, children);
}

// Appends the "parameter" and "list" children of `parent`, in document order; skips any
// other node. `depth` counts the lists around them.
bool readParameters(mxml_node_t* parent, ParameterContainer& into, int depth) {
  for (mxml_node_t* node = mxmlGetFirstChild(parent); node != nullptr;
       node = mxmlGetNextSibling(node)) {
    std::shared_ptr<const ParameterModel> parameter;
    if (isElement(node, "list")) {
      parameter = buildList(node, depth);
    } else if (isElement(node, "parameter")) {
      parameter = buildParameter(node);
    } else {
      continue;
    }
    // Parameters appended before the failure stay in the container. That does no harm because the
    // callers then drop the model that owns it.
    if (!parameter) return false;
    into.append(std::move(parameter));
  }
  return true;
}

// Builds one query model, or returns null if the id, the name, the request or the response is
// missing or cannot be read. The request and response elements must both exist but may be empty.
std::shared_ptr<const QueryModel> buildQuery(mxml_node_t* node) {
  const char* idText = attribute(node, "id");
  if (idText == nullptr) return nullptr;
  auto model = std::make_shared<QueryModel>();
  std::string reason;
  if (!parseQueryId(idText, model->id, reason)) {
    TLOG(warn) << "Bad query id ('" << idText << "') in model input: " << reason;
    return nullptr;
  }
  const char* name = attribute(node, "name");
  if (name == nullptr) {
    TLOG(warn) << "Query without name (id " << model->id << ") in model input";
    return nullptr;
  }
  model->name = name;
  const char* templateName = attribute(node, "template");
  // A query named "status" without a template attribute gets "status.tpt". The name must already
  // be set here, as it is the fallback for the description too.
  model->templateName = templateName != nullptr ? templateName : model->name + ".tpt";
  const char* description = attribute(node, "description");
  model->description = description != nullptr ? description : model->name;

  mxml_node_t* request = firstChildElement(node, "request");
  if (request == nullptr) {
    TLOG(debug) << "No request found";
    return nullptr;
  }
  if (mxmlGetFirstChild(request) != nullptr) {
    if (!readParameters(request, model->request, 0)) return nullptr;
  } else {
    TLOG(debug) << "No request parameters found";
  }
  // The request model holds its own copy of the id, so it can be used without the enclosing query
  // model.
  model->request.queryId = model->id;

  mxml_node_t* response = firstChildElement(node, "response");
  if (response == nullptr) {
    TLOG(debug) << "No response found";
    return nullptr;
  }
  const char* format = attribute(response, "format");
  // A case-sensitive substring test: "application/json" selects JSON as well as "json" does, while
  // "JSON" or a missing format does not.
  model->response.json = format != nullptr && std::strstr(format, "json") != nullptr;
  if (mxmlGetFirstChild(response) != nullptr) {
    if (!readParameters(response, model->response, 0)) return nullptr;
  } else {
    TLOG(debug) << "No request parameters found";
  }
  return model;
}

}  // namespace

const char* parameterTypeName(ParameterType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < kTypeCount ? kTypeNames[index] : "unknown";
}

// The match is exact and case-sensitive. On false the output is left unassigned, so callers must
// not read it.
bool parseParameterType(const std::string& text, ParameterType& type) {
  for (std::size_t i = 0; i < kTypeCount; ++i) {
    if (text == kTypeNames[i]) {
      type = static_cast<ParameterType>(i);
      return true;
    }
  }
  return false;
}

QueryModel::~QueryModel() { TLOG(trace) << "query model destroyed " << name; }

class QueryModelFactoryImpl {
 public:
  QueryModelFactoryImpl(const std::string& text, TarvoXmlErrorHandler* handler)
      : text_(text), handler_(handler) {}

  std::shared_ptr<const QueryModelMap> load(std::int32_t& error) {
    // Declared before the tree so that it is destroyed after it: the callback stays installed
    // through parsing, building and freeing the tree.
    XmlErrorScope errorScope(handler_);
    auto map = std::make_shared<QueryModelMap>();
    std::unique_ptr<mxml_node_t, TreeDeleter> tree(
        mxmlLoadString(nullptr, text_.c_str(), MXML_NO_CALLBACK));
    if (!tree) {
      error = QUERY_MODEL_PARSE_ERROR;
      return nullptr;
    }
    // The root itself, or (after an XML declaration, which the reader makes the parent of the
    // rest) the root among the first node's children.
    mxml_node_t* root = tree.get();
    if (!isElement(root, "utarvo_queries")) root = firstChildElement(root, "utarvo_queries");
    mxml_node_t* first = root == nullptr ? nullptr : firstChildElement(root, "query");
    // A document without the root element or without a single query is an error, so a map that is
    // returned holds at least one model.
    if (first == nullptr) {
      error = QUERY_MODEL_PARSE_ERROR;
      return nullptr;
    }
    // A later query with the same name replaces the earlier one in the map. The error code is
    // written only on failure, so a caller should judge success by the returned pointer.
    for (mxml_node_t* node = first; node != nullptr; node = mxmlGetNextSibling(node)) {
      if (!isElement(node, "query")) continue;
      std::shared_ptr<const QueryModel> model = buildQuery(node);
      if (!model) {
        error = QUERY_MODEL_PARSE_ERROR;
        return nullptr;
      }
      (*map)[model->name] = std::move(model);
    }
    return map;
  }

 private:
  // The text is copied, so the caller's string may go away after construction. The handler is only
  // pointed to and must outlive every load.
  const std::string text_;
  TarvoXmlErrorHandler* const handler_;
};

QueryModelFactory::QueryModelFactory(const std::string& text, TarvoXmlErrorHandler* handler)
    : impl_(std::make_unique<QueryModelFactoryImpl>(text, handler)) {}

// Defined here, where QueryModelFactoryImpl is a complete type, because destroying the unique_ptr
// needs its full definition.
QueryModelFactory::~QueryModelFactory() = default;

std::shared_ptr<const QueryModelMap> QueryModelFactory::load(std::int32_t& error) {
  return impl_->load(error);
}

}  // namespace tarvo
