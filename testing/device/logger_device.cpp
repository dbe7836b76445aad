/*
 * Connects a logger model to an RPC responder, using one interface document for both. The document
 * is loaded into the responder and parsed again into query models, and a handler is registered for
 * each request name known to both the logger and the document. At run time a handler asks the
 * model for a reply, encodes its values with the query's response layout, and turns failures into
 * the device exception.
 */
#include "device/logger_device.h"

#include <vector>

#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/query_model.h"
#include "util/buffer.h"

namespace tarvo::testing {

namespace {

// The device's application exception for a failed request.
constexpr std::uint8_t kDeviceError[] = {0, 0, 0, 5};

// Encodes into a 64 KiB scratch buffer and trims it to the bytes used. `bytes` is only changed on
// success.
bool encode(const QueryModel& model, const Json::Value& values, RpcResponder::Bytes& bytes) {
  ResponseInstance response(&model.response);
  std::int32_t error = 0;
  std::string message;
  if (!response.fromJSON(values, error, message)) return false;
  std::vector<std::uint8_t> storage(65536);
  OBuffer out(storage.data(), storage.size());
  if (!response.encode(out)) return false;
  storage.resize(out.used());
  bytes = std::move(storage);
  return true;
}

RpcResponder::Answer exception() {
  RpcResponder::Answer answer;
  answer.exception = true;
  answer.bytes.assign(std::begin(kDeviceError), std::end(kDeviceError));
  return answer;
}

}  // namespace

bool installLogger(RpcResponder& responder, const std::string& document,
                   std::shared_ptr<LoggerModel> model, std::string* error) {
  if (!responder.load(document, error)) return false;
  QueryModelFactory factory(document, nullptr);
  std::int32_t code = 0;
  const std::shared_ptr<const QueryModelMap> models = factory.load(code);
  if (!models) {
    if (error) *error = "the interface document does not load";
    return false;
  }
  // Names that the document does not describe are skipped and do not make the installation fail.
  for (const std::string& name : LoggerModel::requestNames()) {
    const auto found = models->find(name);
    if (found == models->end()) continue;
    const std::shared_ptr<const QueryModel> query = found->second;
    // The handler holds shared ownership of the model and the query, so both outlive this function
    // and its local map.
    responder.answerWith(name, [model, query](const RpcResponder::Request& request) {
      const LoggerModel::Reply reply = model->answer(request.name, request.values);
      RpcResponder::Answer answer;
      switch (reply.kind) {
        case LoggerModel::Reply::Kind::silence:
          answer.silent = true;
          return answer;
        case LoggerModel::Reply::Kind::error:
          return exception();
        case LoggerModel::Reply::Kind::values:
        case LoggerModel::Reply::Kind::shortReply:
          break;
      }
      // Values that do not fit the response layout end as an exception, which leaves without the
      // reply's delay.
      if (!encode(*query, reply.values, answer.bytes)) return exception();
      // Drops the last byte, so a 12-byte answer leaves as 11; an empty one stays empty.
      if (reply.kind == LoggerModel::Reply::Kind::shortReply && !answer.bytes.empty())
        answer.bytes.pop_back();
      answer.delay = reply.delay;
      return answer;
    });
  }
  return true;
}

}  // namespace tarvo::testing
