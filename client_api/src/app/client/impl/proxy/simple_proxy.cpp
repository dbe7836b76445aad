/*
 * Gets a connection to the device, starts the local listener and turns the outcome into the
 * tunnel's status number. start does this at once when the tunnel cache holds a connection;
 * otherwise a detached thread executes SimpleProxyImpl::run, holding its own reference so that the
 * SimpleProxy may be destroyed meanwhile. Both ways end in startListener, which tests running_
 * under lock_, so a stop that came first leaves no listener behind. A process-wide count of the
 * detached threads takes the place of joining them.
 */
#include "app/client/impl/proxy/simple_proxy.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "app/client/impl/proxy/connection_pool.h"
#include "app/client/impl/proxy/error_handling_strategy.h"
#include "app/client/impl/proxy/local_proxy_server.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "app/common/connection/session_interface.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "base/tarvothreadbasic.h"
#include "comm/framing/framing.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

namespace {

// The connect threads of every tunnel, so that the library's shutdown can wait for them.
struct ConnectThreads {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};
ConnectThreads& connectThreadCount() {
  // Allocated once and not freed, so a detached thread that ends during static destruction still
  // finds a live mutex and condition variable.
  static auto* threads = new ConnectThreads;
  return *threads;
}

}  // namespace

class SimpleProxyImpl : public std::enable_shared_from_this<SimpleProxyImpl> {
 public:
  SimpleProxyImpl(std::shared_ptr<SessionInterface> session, std::uint16_t localPort,
                  std::string deviceName, std::string remoteHost, std::int32_t remotePort)
      : localPort_(localPort),
        deviceName_(std::move(deviceName)),
        remoteHost_(std::move(remoteHost)),
        remotePort_(remotePort),
        session_(std::move(session)) {}

  bool start();
  bool stop();
  std::int32_t getConnectionType();
  std::int32_t getLastError() { return lastError_.load(); }
  std::uint16_t getLocalPort() {
    const std::lock_guard<std::mutex> guard(lock_);
    return localPort_;
  }
  unsigned workerCount() {
    const std::lock_guard<std::mutex> guard(lock_);
    return listener_ ? listener_->workerCount() : 0;
  }
  static void run(std::shared_ptr<SimpleProxyImpl> self);

 private:
  TunnelState startListener();

  std::mutex lock_;
  // The port asked for until the listener has started, then the port it reports; guarded by lock_.
  std::uint16_t localPort_;
  const std::string deviceName_;
  const std::string remoteHost_;
  const std::int32_t remotePort_;
  // Written by the caller of start or the connect thread, read by information calls: atomic.
  std::atomic<std::int32_t> lastError_{1};
  std::shared_ptr<LocalProxyServer> listener_;
  // Written without lock_ by the caller of start or the connect thread, hence atomic. It begins as
  // connecting, so getConnectionType gives 0 before start.
  std::atomic<std::int32_t> state_{tunnelStateConnecting};
  // Guarded by lock_. stop clears it and nothing sets it again, so a stopped tunnel opens no
  // further listener.
  bool running_ = true;
  TarvoBasicThread connectThread_;
  std::shared_ptr<SessionInterface> session_;
};

// A listener that cannot start still gives true here; the failure shows as -1 from
// getConnectionType and as a code from getLastError.
bool SimpleProxyImpl::start() {
  std::shared_ptr<UTarvoTunnelManager> tunnels;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!session_ || !session_->isActive()) {
      lastError_ = NOT_LOGGED_IN;
      return false;
    }
    tunnels = session_->getUTarvoTunnelManager();
  }
  // lock_ is released by now, because startListener takes it and the mutex is not recursive.
  if (tunnels && tunnels->get(deviceName_)) {
    state_ = startListener();
    return true;
  }
  {
    const std::lock_guard<std::mutex> guard(connectThreadCount().mutex);
    // Counted before the thread exists, so a waiter cannot see 0 between the return of start and
    // the thread's first step.
    ++connectThreadCount().running;
  }
  std::shared_ptr<SimpleProxyImpl> self = shared_from_this();
  const std::lock_guard<std::mutex> guard(lock_);
  if (!connectThread_.start("SimpleProxy", [self](const std::string&) mutable {
        // Moved, not copied: a reference left in the running callable would keep the tunnel alive
        // past the self.reset() in run.
        SimpleProxyImpl::run(std::move(self));
      })) {
    // No thread: the tunnel stays connecting until it is stopped.
    const std::lock_guard<std::mutex> count(connectThreadCount().mutex);
    // run will not execute, so its decrement is made here, and waiters are woken in case this was
    // the last one.
    --connectThreadCount().running;
    connectThreadCount().ended.notify_all();
    return true;
  }
  // The thread may drop the last reference and so run the destructor itself, where joining its own
  // thread would be impossible.
  connectThread_.detach();
  return true;
}

void SimpleProxyImpl::run(std::shared_ptr<SimpleProxyImpl> self) {
  TLOG(trace) << "Running proxy state machine";
  std::shared_ptr<UTarvoTunnelManager> tunnels =
      self->session_ ? self->session_->getUTarvoTunnelManager() : nullptr;
  self->state_ = tunnelStateConnecting;
  std::int32_t error = UNSPECIFIED_ERROR;
  // Done without lock_, so that stop, getLocalPort and workerCount need not wait for the connect.
  std::shared_ptr<AbstractConnection> connection =
      tunnels ? tunnels->getConnection(self->deviceName_, self->session_, error) : nullptr;
  if (!connection) {
    // Never the factory's success code for a connection that was made and then refused.
    self->lastError_ = error == OK ? UNSPECIFIED_ERROR : error;
    self->state_ = tunnelStateFailed;
  } else {
    self->state_ = self->startListener();
  }
  // These references go before the count falls: whoever sees 0 in waitForConnectThreads knows that
  // the thread no longer holds the connection, the tunnel manager or the tunnel.
  connection.reset();
  tunnels.reset();
  self.reset();  // the tunnel may end here, on its own (detached) thread
  ConnectThreads& threads = connectThreadCount();
  const std::lock_guard<std::mutex> guard(threads.mutex);
  --threads.running;
  threads.ended.notify_all();
}

TunnelState SimpleProxyImpl::startListener() {
  const std::lock_guard<std::mutex> guard(lock_);
  // stop came while the device was being connected. lastError_ keeps its value, which is 1 when
  // nothing failed before.
  if (!running_) return tunnelStateFailed;
  auto strategy = std::make_shared<LogAndCloseErrorHandlingStrategy>();
  listener_ = std::make_shared<LocalProxyServer>(localPort_, deviceName_, remoteHost_, remotePort_,
                                                 strategy, session_);
  boost::system::error_code error;
  if (listener_->start(error)) {
    // Read back because the listener's port can differ from the requested one, as when port 0
    // leaves the choice to the system.
    localPort_ = listener_->getLocalPort();
    TLOG(trace) << "Successfully created tunnel to " << deviceName_ << ", listening on port "
                << localPort_;
    return tunnelStateOpen;
  }
  if (error == boost::asio::error::address_in_use) {
    lastError_ = PORT_ALREADY_IN_USE;
  } else {
    lastError_ = TUNNEL_COULD_NOT_START;
    TLOG(error) << "Unspecified error reported: " << error.message();
  }
  TLOG(error) << "Could not start tunnel TCP endpoint " << localPort_;
  return tunnelStateFailed;
}

bool SimpleProxyImpl::stop() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // Setting the flag under lock_ leaves two cases: startListener has finished and its listener
    // is stopped below, or it comes later, sees false and creates none.
    running_ = false;
  }
  const std::lock_guard<std::mutex> guard(lock_);
  // lock_ stays held during the listener's stop, so getLocalPort and workerCount wait for it.
  // Without a listener there is nothing to stop, which counts as success.
  return listener_ ? listener_->stop() : true;
}

std::int32_t SimpleProxyImpl::getConnectionType() {
  // The stored states are not the returned numbers: failed (2) becomes -1, connecting (1) becomes
  // 0, and open (0) goes on to the device connection.
  const std::int32_t state = state_.load();
  if (state == tunnelStateFailed) return -1;
  if (state == tunnelStateConnecting) return 0;
  std::shared_ptr<UTarvoTunnelManager> tunnels =
      session_ ? session_->getUTarvoTunnelManager() : nullptr;
  std::shared_ptr<AbstractConnection> connection = tunnels ? tunnels->get(deviceName_) : nullptr;
  // The listener is open but the cache has no open connection for the device.
  if (!connection || !connection->isOpen()) return 1;
  const auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection);
  const std::shared_ptr<Framing> framing = adapter ? adapter->getFraming() : nullptr;
  // A connection that is not a framing adapter also ends here, as 0.
  if (!framing || !framing->isReady()) return 0;
  // Several framing kinds share one status: 2 and 5 both give 3, 0 and 4 give 4. A kind not listed
  // gives 2, so an established framing yields 2 to 6.
  switch (framing->getConnectionType()) {
    case 2:
    case 5:
      return 3;
    case 0:
    case 4:
      return 4;
    case 1:
    case 3:
      return 5;
    case 6:
      return 6;
    default:
      return 2;
  }
}

SimpleProxy::SimpleProxy(std::shared_ptr<SessionInterface> session, std::uint16_t localPort,
                         std::string deviceName, std::string remoteHost, std::int32_t remotePort)
    : impl_(std::make_shared<SimpleProxyImpl>(std::move(session), localPort, std::move(deviceName),
                                              std::move(remoteHost), remotePort)) {}

SimpleProxy::~SimpleProxy() = default;

bool SimpleProxy::start() { return impl_->start(); }
bool SimpleProxy::stop() { return impl_->stop(); }
std::int32_t SimpleProxy::getConnectionType() { return impl_->getConnectionType(); }
std::int32_t SimpleProxy::getLastError() { return impl_->getLastError(); }
std::uint16_t SimpleProxy::getLocalPort() { return impl_->getLocalPort(); }
unsigned SimpleProxy::workerCount() { return impl_->workerCount(); }

int SimpleProxy::connectThreads() {
  ConnectThreads& threads = connectThreadCount();
  const std::lock_guard<std::mutex> guard(threads.mutex);
  return threads.running;
}

bool SimpleProxy::waitForConnectThreads(std::chrono::milliseconds limit) {
  ConnectThreads& threads = connectThreadCount();
  std::unique_lock<std::mutex> guard(threads.mutex);
  // The condition is tested before waiting, so with no thread running this returns true at once.
  // False means that the limit passed with threads still running.
  return threads.ended.wait_for(guard, limit, [&] { return threads.running == 0; });
}

}  // namespace tarvo
