// One device request run from start to end on the calling thread: the URL's query bound to a
// new query instance, the request encoded into one 1500-byte buffer, the host's connection
// taken from the session's device connection cache (or made through the session's connection
// factory and cached), the exchange over it and the reply decoded into the instance.
//
//   RpcInvoker invoker(session, model, "tarvo://dev/ping.json?json={\"request\":{}}");
//   if (auto instance = invoker.execute()) reply = instance->toJSONString();
//   else report(invoker.error(), invoker.message());
//
// One invoker serves one request; it holds no lock and blocks its thread through the connect
// and the exchange (bounded by the configuration's timeoutRemoteMicroComplete, read at each
// exchange, after the connection's wait for its framing). Any number of invokers of one
// session may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarvo {

class QueryInstance;
class SessionInterface;
class UTarvoConnectionWrapperInterface;
struct QueryModel;

class RpcInvoker {
 public:
  // The most a request or a reply may take.
  static constexpr std::uint32_t kBufferSize = 1500;

  RpcInvoker(std::shared_ptr<SessionInterface> session, std::shared_ptr<const QueryModel> model,
             std::string url);
  RpcInvoker(const RpcInvoker&) = delete;
  RpcInvoker& operator=(const RpcInvoker&) = delete;

  // The instance with request and response bound; null on failure, with error() and message()
  // telling why. Never throws.
  std::shared_ptr<QueryInstance> execute();

  // The internal error code of the failure: INTERNAL_ERROR until something more telling is
  // known (a failure without a code of its own keeps it), never OK after a failure.
  std::int32_t error() const { return error_; }
  // The device's own code when error() is UTARVO_APPLICATION_EXCEPTION (-1: unreadable); else 0.
  std::int32_t deviceError() const { return deviceError_; }
  // A detail of the failure; may be empty.
  const std::string& message() const { return message_; }

 private:
  std::shared_ptr<QueryInstance> executeRequest(const std::shared_ptr<QueryInstance>& instance);
  bool sendRequest(const std::shared_ptr<UTarvoConnectionWrapperInterface>& connection,
                   const std::string& host, std::uint8_t* buffer, std::uint32_t requestLength,
                   std::uint32_t& replyLength);
  std::shared_ptr<UTarvoConnectionWrapperInterface> connect();

  std::shared_ptr<SessionInterface> session_;
  std::shared_ptr<const QueryModel> model_;
  std::string url_;
  // The URL's host, taken with its query when the request starts.
  std::string host_;
  std::int32_t error_;
  std::int32_t deviceError_ = 0;
  std::string message_;
};

}  // namespace tarvo
