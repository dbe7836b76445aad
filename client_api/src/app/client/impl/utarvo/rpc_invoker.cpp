/*
 * Carries one device request through its steps: split the URL, bind the query, encode, obtain a
 * connection, exchange, decode. Each step starts only if the one before succeeded, and a failure
 * ends the run with null. The steps share error_, deviceError_ and message_, which keep the most
 * telling value known so far, and host_, which execute() must set before the connection steps use
 * it. Connections come from the session's cache and go back to it through connect() and
 * sendRequest().
 */
#include "app/client/impl/utarvo/rpc_invoker.h"

#include <array>
#include <exception>
#include <utility>

#include <boost/thread/exceptions.hpp>

#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/query_model.h"
#include "app/client/impl/utarvo/query_parser.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/buffer.h"
#include "util/http_utils.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

RpcInvoker::RpcInvoker(std::shared_ptr<SessionInterface> session,
                       std::shared_ptr<const QueryModel> model, std::string url)
    : session_(std::move(session)),
      model_(std::move(model)),
      url_(std::move(url)),
      error_(INTERNAL_ERROR) {}

std::shared_ptr<QueryInstance> RpcInvoker::execute() {
  std::string query;
  if (!splitUrl(url_, nullptr, &host_, nullptr, nullptr, &query)) {
    error_ = INVALID_URL;
    message_ = url_;
    return nullptr;
  }
  // Everything after the URL split runs inside this block, so that an exception from any step
  // becomes a null result for the caller.
  try {
    const QueryParser parser;
    std::shared_ptr<QueryInstance> instance =
        parser.parse(query, ParameterMap(), model_, error_, message_);
    if (!instance) {
      // Keeps a null result from being reported together with a success code.
      if (error_ == OK) error_ = INTERNAL_ERROR;
      return nullptr;
    }
    // boost::thread_interrupted does not derive from std::exception, so it needs the handler of
    // its own below. The interruption ends here and is not passed on to the caller.
    return executeRequest(instance);
  } catch (const boost::thread_interrupted&) {
    TLOG(trace) << "Device request worker thread was interrupted";
  } catch (const std::exception& e) {
    TLOG(error) << "Run-away exception in device request: " << e.what();
  } catch (...) {
    TLOG(error) << "Run-away exception in device request";
  }
  // Reached from all three handlers. A code stored before the exception is kept, and only OK is
  // replaced.
  if (error_ == OK) error_ = INTERNAL_ERROR;
  return nullptr;
}

std::shared_ptr<QueryInstance> RpcInvoker::executeRequest(
    const std::shared_ptr<QueryInstance>& instance) {
  TLOG(trace) << "executeRequest begin";
  const std::string& host = host_;
  // One buffer serves both directions. It is not initialised, so only the request.used() bytes
  // that encode wrote may be sent.
  std::array<std::uint8_t, kBufferSize> buffer;
  OBuffer request(buffer.data(), buffer.size());
  if (!instance->request().encode(request)) {
    TLOG(error) << "executeRequest (encoding) failed";
    return nullptr;
  }

  std::shared_ptr<UTarvoConnectionManager> cache = session_->getUTarvoConnectionManager();
  // The session may have no cache. The request then runs over a connection made for it alone.
  std::shared_ptr<UTarvoConnectionWrapperInterface> connection =
      cache ? cache->getConnection(host) : nullptr;
  // The cache also hands out closed connections. When the connect succeeds, connect() stores the
  // new wrapper over the closed one under the same host.
  if (!connection || !connection->isOpen()) connection = connect();

  std::uint32_t replyLength = 0;
  if (connection && sendRequest(connection, host, buffer.data(),
                                static_cast<std::uint32_t>(request.used()), replyLength)) {
    // Limited to replyLength, not the buffer size: the bytes after the reply may be left over from
    // the request.
    IBuffer reply(buffer.data(), replyLength);
    if (instance->response().decode(reply)) {
      TLOG(trace) << "Successfully decoded response into model instance";
      return instance;
    }
    // The exchange itself succeeded, so the connection stays in the cache although the reply did
    // not fit the model.
    error_ = QUERY_RESPONSE_DECODE_FAILURE;
    TLOG(error) << "executeRequest (decode) failed";
    return nullptr;
  }
  TLOG(error) << "Communication with host " << host << " failed, ec=" << error_;
  return nullptr;
}

// The reply replaces the request in `buffer` (the exchange writes it there itself).
bool RpcInvoker::sendRequest(const std::shared_ptr<UTarvoConnectionWrapperInterface>& connection,
                             const std::string& host, std::uint8_t* buffer,
                             std::uint32_t requestLength, std::uint32_t& replyLength) {
  // Asked again because a cached wrapper is shared and another invoker may have closed it since.
  // In that case nothing is sent and error_ keeps its value.
  if (connection->isOpen()) {
    // The exchange writes to copies, so a successful one leaves the members as they were and a
    // failed one changes only what is taken over below.
    std::int32_t error = error_;
    std::int32_t deviceError = deviceError_;
    const bool ok =
        connection->sendRecv(buffer, kBufferSize, requestLength, replyLength,
                             Configuration::timeoutRemoteMicroComplete(),
                             Configuration::timeoutRemoteMicroXmit(), error, deviceError);
    if (ok) {
      TLOG(trace) << "Successfully sent " << requestLength << " and received " << replyLength
                  << " bytes";
      return true;
    }
    // An exchange that failed without a code keeps the failure value it had.
    if (error != OK) error_ = error;
    // The device's code is taken over for this one error, so deviceError() stays 0 for every other
    // failure.
    if (error_ == UTARVO_APPLICATION_EXCEPTION) deviceError_ = deviceError;
  }
  // The device answered, which shows that the connection works. It therefore stays cached, and
  // only the message tells what the device reported.
  if (error_ == UTARVO_APPLICATION_EXCEPTION) {
    TLOG(warn) << "Communication with device ok, but device application threw exception "
               << deviceError_;
    message_ = npErrorName(deviceError_);
    return false;
  }
  TLOG(warn) << "Communication with device failed, removing connection from cache - ec=" << error_;
  // removeConnection also closes the connection if it is still open, so the host's next request
  // does not pick up the failed one.
  if (std::shared_ptr<UTarvoConnectionManager> cache = session_->getUTarvoConnectionManager()) {
    cache->removeConnection(host);
  }
  return false;
}

std::shared_ptr<UTarvoConnectionWrapperInterface> RpcInvoker::connect() {
  const std::string& host = host_;
  std::shared_ptr<ConnectionFactory> factory = session_->createConnectionFactory();
  std::shared_ptr<AbstractConnection> connection;
  std::int32_t error = OK;
  if (!factory || !factory->createConnection(connection, host, error) || !connection) {
    // A factory that fails without a code leaves the earlier error_ in place, so the failure is
    // never reported as OK.
    if (error != OK) error_ = error;
    message_ = host;
    return nullptr;
  }
  if (!connection->isOtherPeerMicroDevice()) {
    TLOG(error) << "Never here - all other peers are micro devices nowadays";
    return nullptr;
  }
  auto wrapper = std::make_shared<UTarvoGspConnection>(std::move(connection));
  // Cached before its first exchange, so other requests to this host can already share it. If that
  // exchange fails at the connection level, sendRequest() takes it out again.
  if (std::shared_ptr<UTarvoConnectionManager> cache = session_->getUTarvoConnectionManager()) {
    cache->addConnection(host, wrapper);
  }
  return wrapper;
}

}  // namespace tarvo
