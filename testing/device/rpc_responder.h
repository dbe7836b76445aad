// The device's application for device requests: it loads an interface document and answers each
// request by its query id from a table the test fills, or from a callback given the decoded
// request. Install it on a data phase (`DataPhase::setAnswerMaker(responder->answerMaker())`, or
// `DeviceWorld::setAnswerMaker` for every session of a world).
//
//   auto responder = std::make_shared<RpcResponder>();
//   responder->load(document);
//   responder->answerValues("ping.json", R"({"alive": 1})");
//   responder->answerException("read.json", 7);
//   world.setAnswerMaker(responder->answerMaker());
//
// A query of the document without an entry gets its response with every value zero (empty raw
// values and lists); a query id the document does not know gets the exception 7
// (NP_E_INV_QUERY_ID), as a device would send. Every request's bytes are recorded. Thread-safe;
// the answer maker keeps the responder's state alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "device/data_phase.h"

namespace tarvo::testing {

class RpcResponder {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Answer = DataPhase::Answer;

  // One request as the device decoded it.
  struct Request {
    std::uint32_t queryId = 0;
    std::string name;    // the query's name; empty for an id the document does not know
    Json::Value values;  // the request's values by name; null when they did not decode
    Bytes bytes;         // the whole request as received
  };
  using Callback = std::function<Answer(const Request&)>;

  RpcResponder();
  ~RpcResponder();
  RpcResponder(const RpcResponder&) = delete;
  RpcResponder& operator=(const RpcResponder&) = delete;

  // Loads the interface document (replacing the previous one); false with a reason.
  bool load(const std::string& document, std::string* error = nullptr);
  // The query id of a name of the loaded document; throws std::invalid_argument for none.
  std::uint32_t queryId(const std::string& name) const;

  // ---- the table (by query name; each call replaces the query's entry)
  // The response's values, a JSON object by parameter name, encoded as the document says
  // (throws std::invalid_argument when they do not fit the response).
  void answerValues(const std::string& name, const std::string& json);
  // These bytes as they are.
  void answerRaw(const std::string& name, Bytes bytes);
  // An application exception with this code: its first `length` bytes (0 to 4).
  void answerException(const std::string& name, std::uint32_t code, int length = 4);
  // The encoded values less their last `missing` bytes.
  void answerShort(const std::string& name, const std::string& json, std::size_t missing = 1);
  // `size` bytes of 0xA5 (more than a request's buffer holds, for instance).
  void answerOversized(const std::string& name, std::size_t size);
  // The encoded values, `delay` after the request (past the client's exchange time-out).
  void answerLate(const std::string& name, const std::string& json,
                  std::chrono::milliseconds delay);
  // No answer at all.
  void answerSilence(const std::string& name);
  // Whatever the callback makes of the decoded request.
  void answerWith(const std::string& name, Callback callback);
  // Forgets every entry.
  void clearAnswers();

  // The answer for one request's bytes (what the answer maker calls).
  Answer answer(const Bytes& request);
  // For DataPhase::setAnswerMaker; holds the responder's state.
  DataPhase::AnswerMaker answerMaker();

  // ---- records
  std::vector<Bytes> requests() const;
  std::size_t requestCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::testing
