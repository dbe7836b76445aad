/*
 * Listens on a loopback port and turns each accepted client into a running worker. start opens the
 * acceptor and posts the first accept; handleAccept passes the filled worker to the manager and
 * posts the next, so the chain carries itself on until an accept fails. lock_ guards the acceptor
 * and the port, because start, stop and the accept handlers can run on different threads.
 */
#include "app/client/impl/proxy/local_proxy_server.h"

#include <limits>
#include <utility>

#include "app/client/impl/proxy/error_handling_strategy.h"
#include "app/client/impl/proxy/local_proxy_worker.h"
#include "app/client/impl/proxy/local_proxy_worker_manager.h"
#include "base/log.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

// No port is opened here. The object must be owned by a shared_ptr before start, because posting
// an accept calls shared_from_this.
LocalProxyServer::LocalProxyServer(std::uint16_t localPort, std::string deviceName,
                                   std::string remoteHost, std::int32_t remotePort,
                                   std::shared_ptr<ErrorHandlingStrategyInterface> strategy,
                                   std::shared_ptr<SessionInterface> session)
    : acceptor_(TarvoIoService::getIoService()),
      localPort_(localPort),
      strategy_(std::move(strategy)),
      session_(std::move(session)),
      manager_(std::make_shared<LocalProxyWorkerManager>()),
      remoteHost_(std::move(remoteHost)),
      remotePort_(remotePort),
      deviceName_(std::move(deviceName)) {
  TLOG(trace) << "Created local proxy server for " << deviceName_;
}

// A pending accept holds a reference to the server, so this runs only when none is left. The
// workers are stopped here too, in case stop was not called.
LocalProxyServer::~LocalProxyServer() {
  TLOG(trace) << "Deleting LocalProxyServer";
  logState("Deleting proxy");
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  manager_->stopManager();
}

bool LocalProxyServer::start(boost::system::error_code& error) {
  using boost::asio::ip::tcp;
  // Loopback only: on every interface, anyone on the network could use the user's session.
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), localPort_);
  const std::lock_guard<std::mutex> guard(lock_);
  // A second start on an open acceptor fails with already_open and leaves the running listener as
  // it is.
  if (acceptor_.is_open()) {
    error = boost::asio::error::already_open;
  } else {
    acceptor_.open(endpoint.protocol(), error);
  }
  if (error) {
    TLOG(error) << error.message();
    return false;
  }
  // Kept apart from the caller's error, because a missing reuse option is only logged and must not
  // make the start fail.
  boost::system::error_code optionError;
  acceptor_.set_option(tcp::acceptor::reuse_address(true), optionError);
  if (optionError) {
    TLOG(warn) << optionError.message() << " reuse address feature not supported";
  }
  acceptor_.bind(endpoint, error);
  if (error) {
    TLOG(error) << "Cannot bind to endpoint " << endpoint.address().to_string() << ":"
                << endpoint.port() << " " << error.message();
    return false;
  }
  acceptor_.listen(std::numeric_limits<int>::max(), error);
  if (error) {
    TLOG(error) << "Cannot listen " << error.message();
    return false;
  }
  // If the system cannot report the endpoint, the requested port is kept and the start still
  // succeeds.
  boost::system::error_code portError;
  const tcp::endpoint bound = acceptor_.local_endpoint(portError);
  if (!portError) localPort_ = bound.port();
  // lock_ is already held and is not recursive, so calling startAccept here would deadlock.
  startAcceptLocked();
  return true;
}

std::uint16_t LocalProxyServer::getLocalPort() {
  const std::lock_guard<std::mutex> guard(lock_);
  return localPort_;
}

unsigned LocalProxyServer::workerCount() { return manager_->workerCount(); }

void LocalProxyServer::startAccept() {
  const std::lock_guard<std::mutex> guard(lock_);
  startAcceptLocked();
}

void LocalProxyServer::startAcceptLocked() {
  // The worker is made before there is a client, because the accept needs its socket to fill.
  std::shared_ptr<LocalProxyWorker> worker = LocalProxyWorker::create(
      manager_, strategy_, session_, deviceName_, remoteHost_, remotePort_);
  std::shared_ptr<LocalProxyServer> self = shared_from_this();
  // The handler's copies keep the server and the worker alive until the accept completes or is
  // cancelled.
  acceptor_.async_accept(worker->socket(), [self, worker](const boost::system::error_code& error) {
    self->handleAccept(worker, error);
  });
}

void LocalProxyServer::handleAccept(const std::shared_ptr<LocalProxyWorker>& worker,
                                    const boost::system::error_code& error) {
  // No further accept is posted after an error. This is also how stop ends the chain, since
  // closing the acceptor completes the pending accept with an error.
  if (error) {
    TLOG(trace) << "accept failed";
    return;
  }
  manager_->startWorker(worker);
  // If stop closed the acceptor in the meantime, this accept completes with an error and the chain
  // ends there.
  startAccept();
}

bool LocalProxyServer::stop() {
  logState("Proxy server stop requested");
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (acceptor_.is_open()) {
      boost::system::error_code error;
      acceptor_.cancel(error);
      acceptor_.close(error);
      // The workers are stopped all the same: a listener that cannot close accepts no more
      // once its manager refuses new workers.
      if (error) TLOG(error) << "close: " << error.message();
    }
  }
  // Called after lock_ is released, because stopping a worker can wait for its setup thread.
  manager_->stopManager();
  return true;
}

// Takes lock_ itself, so it must not be called with the lock held.
void LocalProxyServer::logState(const char* reason) {
  if (!TLOG_ENABLED(debug)) return;
  std::uint16_t port = 0;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    port = localPort_;
  }
  TLOG(debug) << "LocalProxyServer [" << port << " => " << deviceName_ << "]: " << reason
              << ", #workers=" << manager_->workerCount() << ", stop=" << (stopFlag_ ? 1 : 0);
}

}  // namespace tarvo
