/*
 * Answers device requests from a table keyed by query id, kept in a State that the responder
 * shares with the answer makers it hands out. Each answer setter resolves a query name through the
 * loaded models and stores a callback, so a document must be loaded first. An incoming request is
 * recorded, matched to a model by its leading id, decoded and passed to the stored callback;
 * without one, a zero-valued response is encoded. One mutex guards models, table and records, and
 * it is not held while a callback runs.
 */
#include "device/rpc_responder.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include <json/reader.h>

#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/query_model.h"
#include "util/buffer.h"

namespace tarvo::testing {

namespace {

constexpr std::uint32_t kInvalidQueryId = 7;  // NP_E_INV_QUERY_ID

Json::Value parseJson(const std::string& text) {
  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // The parser takes a begin and end pointer, so the text needs no terminator. Failure becomes an
  // exception that reaches the test which supplied the text.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    throw std::invalid_argument("not JSON: " + text + ": " + errors);
  }
  return root;
}

// Every value of a container zero, empty raw values and lists.
Json::Value zeroValues(const ParameterContainer& parameters) {
  Json::Value values(Json::objectValue);
  for (const auto& parameter : parameters) {
    switch (parameter->type()) {
      case ParameterType::RAW:
        values[parameter->name()] = "";
        break;
      case ParameterType::LIST:
        values[parameter->name()] = Json::Value(Json::arrayValue);
        break;
      default:
        values[parameter->name()] = 0;
    }
  }
  return values;
}

// Fills a response instance from the JSON and then serialises it. A mismatch in either step
// throws, with the query's name in the message.
std::vector<std::uint8_t> encodeValues(const QueryModel& model, const Json::Value& values) {
  ResponseInstance response(&model.response);
  std::int32_t error = 0;
  std::string message;
  if (!response.fromJSON(values, error, message)) {
    throw std::invalid_argument("values do not fit " + model.name + ": " + message);
  }
  // The output buffer has a fixed size, so an encoded response has at most 65536 bytes to fit in.
  // The resize below then trims the vector to the bytes written.
  std::vector<std::uint8_t> storage(65536);
  OBuffer out(storage.data(), storage.size());
  if (!response.encode(out)) throw std::invalid_argument("values do not encode: " + model.name);
  storage.resize(out.used());
  return storage;
}

}  // namespace

struct RpcResponder::State {
  mutable std::mutex mutex;
  std::shared_ptr<const QueryModelMap> models;
  std::map<std::uint32_t, Callback> table;
  std::vector<Bytes> requests;

  // The returned pointer shares ownership, so the model stays usable even if another load replaces
  // the map meanwhile.
  std::shared_ptr<const QueryModel> byName(const std::string& name) const {
    std::lock_guard<std::mutex> guard(mutex);
    if (models) {
      const auto found = models->find(name);
      if (found != models->end()) return found->second;
    }
    throw std::invalid_argument("no query " + name + " in the responder's document");
  }
  // The map is keyed by name, so an id needs a scan; the first match in map order wins. Null
  // covers both an unknown id and a responder with nothing loaded.
  std::shared_ptr<const QueryModel> byId(std::uint32_t id) const {
    std::lock_guard<std::mutex> guard(mutex);
    if (!models) return nullptr;
    for (const auto& entry : *models) {
      if (entry.second->request.queryId == id) return entry.second;
    }
    return nullptr;
  }
  void set(const std::string& name, Callback callback) {
    // byName takes and releases the mutex itself, so it must run before the guard below: a
    // std::mutex cannot be locked twice by one thread.
    const std::uint32_t id = byName(name)->request.queryId;
    std::lock_guard<std::mutex> guard(mutex);
    table[id] = std::move(callback);
  }
};

RpcResponder::RpcResponder() : state_(std::make_shared<State>()) {}
RpcResponder::~RpcResponder() = default;

bool RpcResponder::load(const std::string& document, std::string* error) {
  std::int32_t code = 0;
  std::shared_ptr<const QueryModelMap> map = QueryModelFactory(document, nullptr).load(code);
  // A failed load returns before the swap, so the previous models stay in force.
  if (!map) {
    if (error) *error = "the interface document does not load (" + std::to_string(code) + ")";
    return false;
  }
  std::lock_guard<std::mutex> guard(state_->mutex);
  // Table entries survive the swap. They are keyed by id, so they apply to whichever query has
  // that id in the new document.
  state_->models = std::move(map);
  return true;
}

std::uint32_t RpcResponder::queryId(const std::string& name) const {
  return state_->byName(name)->request.queryId;
}

void RpcResponder::answerValues(const std::string& name, const std::string& json) {
  Answer answer;
  // Encoding happens now, so unsuitable values throw in the caller rather than later, while a
  // request is being answered.
  answer.bytes = encodeValues(*state_->byName(name), parseJson(json));
  state_->set(name, [answer](const Request&) { return answer; });
}

void RpcResponder::answerRaw(const std::string& name, Bytes bytes) {
  Answer answer;
  answer.bytes = std::move(bytes);
  state_->set(name, [answer](const Request&) { return answer; });
}

void RpcResponder::answerException(const std::string& name, std::uint32_t code, int length) {
  Answer answer;
  answer.exception = true;
  // Writes the code with its high byte first: 7 becomes 00 00 00 07.
  for (int shift = 24; shift >= 0; shift -= 8) {
    answer.bytes.push_back(static_cast<std::uint8_t>(code >> shift));
  }
  // The length is clamped to 0 to 4 and cuts from the end, so code 7 with length 2 sends 00 00,
  // and -1 sends nothing.
  answer.bytes.resize(static_cast<std::size_t>(length < 0 ? 0 : (length > 4 ? 4 : length)));
  state_->set(name, [answer](const Request&) { return answer; });
}

void RpcResponder::answerShort(const std::string& name, const std::string& json,
                               std::size_t missing) {
  Answer answer;
  answer.bytes = encodeValues(*state_->byName(name), parseJson(json));
  // The comparison keeps the unsigned subtraction from wrapping: 4 bytes less 1 leaves 3, while 4
  // less 9 leaves none.
  answer.bytes.resize(answer.bytes.size() > missing ? answer.bytes.size() - missing : 0);
  state_->set(name, [answer](const Request&) { return answer; });
}

void RpcResponder::answerOversized(const std::string& name, std::size_t size) {
  Answer answer;
  answer.bytes.assign(size, 0xA5);
  state_->set(name, [answer](const Request&) { return answer; });
}

void RpcResponder::answerLate(const std::string& name, const std::string& json,
                              std::chrono::milliseconds delay) {
  Answer answer;
  answer.bytes = encodeValues(*state_->byName(name), parseJson(json));
  answer.delay = delay;
  state_->set(name, [answer](const Request&) { return answer; });
}

void RpcResponder::answerSilence(const std::string& name) {
  Answer answer;
  answer.silent = true;
  state_->set(name, [answer](const Request&) { return answer; });
}

void RpcResponder::answerWith(const std::string& name, Callback callback) {
  state_->set(name, std::move(callback));
}

void RpcResponder::clearAnswers() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->table.clear();
}

RpcResponder::Answer RpcResponder::answer(const Bytes& bytes) {
  Request request;
  request.bytes = bytes;
  {
    // Recorded before decoding, so malformed and unknown requests count too. The scope ends here
    // because byId locks the same mutex.
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->requests.push_back(bytes);
  }
  IBuffer in(bytes.data(), bytes.size());
  std::shared_ptr<const QueryModel> model;
  // A request too short to hold an id leaves the model null and gets the same refusal as an
  // unknown id.
  if (in.readU32(request.queryId)) model = state_->byId(request.queryId);
  if (!model) {
    Answer refusal;
    refusal.exception = true;
    refusal.bytes = {0, 0, 0, kInvalidQueryId};
    return refusal;
  }
  request.name = model->name;
  RequestInstance values(&model->request);
  // Decoding continues in the same buffer just after the id. A failure does not end the exchange;
  // the callback still sees the raw bytes.
  if (values.decode(in)) request.values = values.toJSON();
  // The callback is copied out under the lock and run after its release, so it may itself set
  // answers or read the records without deadlock.
  Callback callback;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    const auto found = state_->table.find(request.queryId);
    if (found != state_->table.end()) callback = found->second;
  }
  if (callback) return callback(request);
  Answer answer;
  answer.bytes = encodeValues(*model, zeroValues(model->response));
  return answer;
}

DataPhase::AnswerMaker RpcResponder::answerMaker() {
  std::shared_ptr<State> state = state_;
  // A responder of its own over the same state, so the maker outlives this object.
  auto self = std::shared_ptr<RpcResponder>(new RpcResponder());
  // Drops the State its constructor made. Both objects now use one table and one record, so
  // answers set later on the original also reach this maker.
  self->state_ = state;
  return [self](const Bytes& request) { return self->answer(request); };
}

std::vector<RpcResponder::Bytes> RpcResponder::requests() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->requests;
}

std::size_t RpcResponder::requestCount() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->requests.size();
}

}  // namespace tarvo::testing
