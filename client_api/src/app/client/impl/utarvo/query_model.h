// The query model: what a device's interface document says about the queries the device
// answers. A document (XML, root "utarvo_queries") loads into a map from request name
// ("ping.json") to an immutable QueryModel, whose request and response parameters drive every
// codec of query_instance.h.
//
// Loading runs on the caller's thread; XML reader errors go to the caller's handler. Loads on
// different threads never meet (the reader's error callback and the current handler are kept
// per thread). Loaded maps and models never change and are read from any thread without locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {

// The parameter types. The numbers are stored in the model; the names are the only spelling
// the document accepts and the text printed in messages.
enum class ParameterType : std::uint32_t {
  UINT8 = 0,
  UINT16 = 1,
  UINT32 = 2,
  INT8 = 3,
  INT16 = 4,
  INT32 = 5,
  FLOAT = 6,   // 4 bytes on the wire, carried as an unsigned integer
  DOUBLE = 7,  // 8 bytes on the wire, carried as an unsigned integer
  RAW = 8,     // 2-byte length + bytes
  LIST = 9,    // 2-byte count + elements
};

// "uint8" .. "list"; "unknown" for a value outside the ten.
const char* parameterTypeName(ParameterType type);
// True and the type for an exact (case-sensitive) name; false, type untouched, otherwise.
bool parseParameterType(const std::string& text, ParameterType& type);

class ParameterModel;

// The parameters of a request, a response or one list element, in document (= wire) order.
class ParameterContainer {
 public:
  using Parameters = std::vector<std::shared_ptr<const ParameterModel>>;

  const Parameters& parameters() const { return parameters_; }
  std::size_t size() const { return parameters_.size(); }
  bool empty() const { return parameters_.empty(); }
  Parameters::const_iterator begin() const { return parameters_.begin(); }
  Parameters::const_iterator end() const { return parameters_.end(); }

  void append(std::shared_ptr<const ParameterModel> parameter) {
    parameters_.push_back(std::move(parameter));
  }

 private:
  Parameters parameters_;
};

// One parameter: a scalar, a raw value or a list (a repeated group of `children()`).
class ParameterModel {
 public:
  ParameterModel(std::string name, ParameterType type, std::string defaultValue, bool hex,
                 std::shared_ptr<const ParameterContainer> children)
      : name_(std::move(name)),
        type_(type),
        defaultValue_(std::move(defaultValue)),
        hex_(hex),
        children_(std::move(children)) {}

  const std::string& name() const { return name_; }
  ParameterType type() const { return type_; }
  // Empty when the document gives no default.
  const std::string& defaultValue() const { return defaultValue_; }
  // Representation "hex": raw values read and print as hex digits.
  bool hex() const { return hex_; }
  // The parameters of one element: set (possibly empty) for every list, null otherwise.
  const std::shared_ptr<const ParameterContainer>& children() const { return children_; }

 private:
  std::string name_;
  ParameterType type_;
  std::string defaultValue_;
  bool hex_;
  std::shared_ptr<const ParameterContainer> children_;
};

struct QueryModel;

class RequestModel : public ParameterContainer {
 public:
  std::uint32_t queryId = 0;          // written first in every request
  const QueryModel* query = nullptr;  // the owner
};

class ResponseModel : public ParameterContainer {
 public:
  bool json = false;                  // "format" mentions json: reply rendered as JSON
  const QueryModel* query = nullptr;  // the owner
};

// One query of the document. Not copyable: its request and response point back at it.
struct QueryModel {
  QueryModel() {
    request.query = this;
    response.query = this;
  }
  ~QueryModel();
  QueryModel(const QueryModel&) = delete;
  QueryModel& operator=(const QueryModel&) = delete;

  std::string name;
  std::string description;  // the name when the document gives none
  std::uint32_t id = 0;
  RequestModel request;
  ResponseModel response;
  std::string templateName;  // name + ".tpt" when the document gives none
};

// Request name (byte-wise order) to model.
using QueryModelMap = std::map<std::string, std::shared_ptr<const QueryModel>>;

// Where XML syntax errors leave the loader. The loader calls only `error`.
class TarvoXmlErrorHandler {
 public:
  virtual ~TarvoXmlErrorHandler() = default;
  // True when no error text was collected.
  virtual bool isEmpty() const = 0;
  virtual void clear() = 0;
  virtual void error(std::string text) = 0;
};

class QueryModelFactoryImpl;

// Loads one interface document.
class QueryModelFactory {
 public:
  // Copies the text. `handler` (may be null: reader errors are dropped) must outlive load().
  QueryModelFactory(const std::string& text, TarvoXmlErrorHandler* handler);
  ~QueryModelFactory();
  QueryModelFactory(const QueryModelFactory&) = delete;
  QueryModelFactory& operator=(const QueryModelFactory&) = delete;

  // The map of every "query" of the document; null on failure, with `error` set to
  // QUERY_MODEL_PARSE_ERROR (on success `error` is not touched). A failure keeps nothing of
  // the partly built map. The reader's own messages go to the handler's `error`.
  std::shared_ptr<const QueryModelMap> load(std::int32_t& error);

  // Lists nested deeper than this fail the load, so that no hostile document can exhaust the
  // stack of the loader, the codecs or the binding.
  static constexpr int kMaxListDepth = 32;

 private:
  std::unique_ptr<QueryModelFactoryImpl> impl_;
};

}  // namespace tarvo
