/*
 * Relays bytes between one local TCP client and a stream to the device. start launches a setup
 * thread that gets the connection, opens the stream and sends an opening line; once that is
 * written, two independent loops run, one per direction, each alternating a single read with a
 * single write. Every pending callback holds a reference to the worker, which keeps its buffers
 * and socket alive. When both directions have ended, the worker asks its manager to stop it, and
 * the manager's stopFromManager does the actual shutdown.
 */
#include "app/client/impl/proxy/local_proxy_worker.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/write.hpp>

#include "app/client/impl/proxy/connection_pool.h"
#include "app/client/impl/proxy/error_handling_strategy.h"
#include "app/client/impl/proxy/local_proxy_worker_manager.h"
#include "app/client/impl/utarvo_stream/utarvo_stream.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/session_interface.h"
#include "base/log.h"
#include "comm/streaming/streaminginterface.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

// Numbers the setup threads of every tunnel of the process.
std::atomic<std::int32_t> threadCounter{0};

// The worker whose setup thread this is: such a worker, destroyed here, cannot join itself.
thread_local const LocalProxyWorker* setupThreadOwner = nullptr;

}  // namespace

// Workers are made only in a shared_ptr, because the callbacks depend on shared_from_this.
std::shared_ptr<LocalProxyWorker> LocalProxyWorker::create(
    const std::shared_ptr<LocalProxyWorkerManager>& manager,
    std::shared_ptr<ErrorHandlingStrategyInterface> strategy,
    std::shared_ptr<SessionInterface> session, std::string deviceName, std::string remoteHost,
    std::int32_t remotePort) {
  return std::shared_ptr<LocalProxyWorker>(
      new LocalProxyWorker(manager, std::move(strategy), std::move(session), std::move(deviceName),
                           std::move(remoteHost), remotePort));
}

LocalProxyWorker::LocalProxyWorker(const std::shared_ptr<LocalProxyWorkerManager>& manager,
                                   std::shared_ptr<ErrorHandlingStrategyInterface> strategy,
                                   std::shared_ptr<SessionInterface> session,
                                   std::string deviceName, std::string remoteHost,
                                   std::int32_t remotePort)
    : socket_(TarvoIoService::getIoService()),
      strategy_(std::move(strategy)),
      remoteHost_(std::move(remoteHost)),
      remotePort_(remotePort),
      deviceName_(std::move(deviceName)),
      manager_(manager),
      session_(std::move(session)) {}

LocalProxyWorker::~LocalProxyWorker() {
  TLOG(trace) << "Deleting LocalProxyWorker " << this;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  socket_.close(ignored);
  if (stream_) stream_->cancel();
  if (setupStarted_ && setupThread_.joinable()) {
    // The thread's function holds a reference to the worker, so the last one can be dropped on the
    // setup thread itself. Joining there would wait for itself, so the thread is detached.
    if (setupThreadOwner == this) {
      setupThread_.detach();
    } else {
      bool interrupted = false;
      setupThread_.join(&interrupted);
    }
  }
}

// Builds the line that opens the tunnel and leaves out an empty host and a zero port. Host "db"
// and port 5432 give "tunnel version=0 type=tcp host=db port=5432" and a newline; an empty host
// and port 0 give just the first three words and the newline.
std::string LocalProxyWorker::openingLine(const std::string& remoteHost, std::int32_t remotePort) {
  std::string line = "tunnel version=0 type=tcp";
  if (!remoteHost.empty()) line += " host=" + remoteHost;
  if (remotePort != 0) line += " port=" + std::to_string(remotePort);
  line += '\n';
  return line;
}

bool LocalProxyWorker::start() {
  // Held across the launch, so a concurrent stopFromManager, which reads setupStarted_ under the
  // same lock, sees either no thread or one that has been fully started.
  const std::lock_guard<std::mutex> guard(lock_);
  const std::int32_t number = threadCounter.fetch_add(1);
  const std::string name = "LocalProxyWorker" + std::to_string(number);
  std::shared_ptr<LocalProxyWorker> self = shared_from_this();
  setupStarted_ = true;
  setupThread_.start(name.c_str(),
                     [self](const std::string& threadName) { self->run(threadName); });
  TLOG(debug) << "Started local proxy worker thread " << &setupThread_;
  return true;
}

std::shared_ptr<StreamingInterface> LocalProxyWorker::stream() {
  const std::lock_guard<std::mutex> guard(lock_);
  return stream_;
}

void LocalProxyWorker::run(const std::string&) {
  // Set before anything else, so that a stop or a destruction reached from this thread does not
  // try to join it.
  setupThreadOwner = this;
  TLOG(debug) << "Local proxy worker thread begins";
  std::shared_ptr<UTarvoTunnelManager> tunnels =
      session_ ? session_->getUTarvoTunnelManager() : nullptr;
  std::int32_t error = 0;
  // This can block while a connection is made, which is why setup has a thread of its own and does
  // not run in an accept handler.
  std::shared_ptr<AbstractConnection> connection =
      tunnels ? tunnels->getConnection(deviceName_, session_, error) : nullptr;
  std::shared_ptr<StreamingInterface> opened;
  // A missing session, tunnel manager or connection ends here as well, since each leaves the
  // connection null. No relay has started yet, so the worker is stopped directly and not through
  // ended.
  if (!connection || openStreamOnConnection(connection, opened) != 0 || !opened) {
    stop();
    return;
  }
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // Stored before the first write, because the callbacks fetch the stream through stream() and
    // use it without a null check.
    stream_ = opened;
  }
  // The write goes on after this function returns, so the text lives in a shared_ptr that the
  // callback holds.
  auto line = std::make_shared<std::string>(openingLine(remoteHost_, remotePort_));
  std::shared_ptr<LocalProxyWorker> self = shared_from_this();
  opened->asyncWriteAll(
      reinterpret_cast<const std::uint8_t*>(line->data()), line->size(),
      [self, line](const boost::system::error_code& e, std::size_t) { self->commandSent(e); });
}

void LocalProxyWorker::commandSent(const boost::system::error_code& error) {
  if (error) {
    TLOG(error) << "could not send tunnel command";
    stop();
    return;
  }
  // The loops start only now, so no client byte can reach the device ahead of the opening line.
  startReadStream();
  startReadTcp();
}

void LocalProxyWorker::startReadStream() {
  TLOG(trace) << "stream_->asyncReadSom";
  std::shared_ptr<LocalProxyWorker> self = shared_from_this();
  // The next read is posted only after the previous block was written to the client, so
  // fromDevice_ is not overwritten while it is still being sent.
  stream()->asyncReadSome(fromDevice_.data(), fromDevice_.size(),
                          [self](const boost::system::error_code& e, std::size_t count) {
                            self->dataReadFromTarvo(e, count);
                          });
}

void LocalProxyWorker::dataReadFromTarvo(const boost::system::error_code& error,
                                         std::size_t count) {
  TLOG(trace) << "LocalProxyWorker::dataReadFromTarvo " << error.message() << " transferred "
              << count;
  // The device side is finished. Only the sending half of the socket is shut, so the client sees
  // the end of the data but can still send, and the other loop runs on.
  if (error || count == 0) {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    ended(End::Relay);
    return;
  }
  TLOG(trace) << "boost::asio::async_write";
  std::shared_ptr<LocalProxyWorker> self = shared_from_this();
  boost::asio::async_write(
      socket_, boost::asio::buffer(fromDevice_.data(), std::min(count, kBufferSize)),
      [self](const boost::system::error_code& e, std::size_t) { self->dataWroteToTcp(e); });
}

void LocalProxyWorker::dataWroteToTcp(const boost::system::error_code& error) {
  TLOG(trace) << "LocalProxyWorker::dataWroteToTcp " << error.message();
  if (!error) {
    startReadStream();
    return;
  }
  // The client no longer takes data, so the stream is closed by force. This marks only the relay
  // end; the stream end is still reported through asyncCloseStream.
  if (std::shared_ptr<StreamingInterface> s = stream()) s->forceClose();
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  ended(End::Relay);
}

void LocalProxyWorker::startReadTcp() {
  TLOG(trace) << "socket_.async_read_some";
  std::shared_ptr<LocalProxyWorker> self = shared_from_this();
  socket_.async_read_some(boost::asio::buffer(fromClient_.data(), fromClient_.size()),
                          [self](const boost::system::error_code& e, std::size_t count) {
                            self->dataReadFromTcp(e, count);
                          });
}

void LocalProxyWorker::dataReadFromTcp(const boost::system::error_code& error, std::size_t count) {
  TLOG(trace) << "LocalProxyWorker::dataReadFromTcp " << error.message();
  // An orderly close by the client also arrives here, as an end-of-file error, so it needs no
  // separate case.
  if (error) {
    asyncCloseStream();
    return;
  }
  TLOG(trace) << "stream_->asyncWriteAll";
  std::shared_ptr<LocalProxyWorker> self = shared_from_this();
  stream()->asyncWriteAll(
      fromClient_.data(), count,
      [self](const boost::system::error_code& e, std::size_t) { self->dataWroteToStream(e); });
}

void LocalProxyWorker::dataWroteToStream(const boost::system::error_code& error) {
  TLOG(trace) << "LocalProxyWorker::dataWroteToStream" << error.message();
  if (error) {
    asyncCloseStream();
    return;
  }
  // Reading resumes only after the whole block was written, so a slow device slows the client down
  // and fromClient_ is free for reuse.
  startReadTcp();
}

// Ends the client-to-device direction. Its loop stops at the first error, so this is reached once
// at most; the other direction goes on until its own end.
void LocalProxyWorker::asyncCloseStream() {
  TLOG(trace) << "stream_->asyncClose";
  std::shared_ptr<LocalProxyWorker> self = shared_from_this();
  stream()->asyncClose([self](const boost::system::error_code&) { self->streamClosed(); });
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_receive, ignored);
}

void LocalProxyWorker::streamClosed() {
  TLOG(trace) << "LocalProxyWorker::streamClosed";
  ended(End::Stream);
}

// Records one of the two ends, which can come in either order and on different threads. If the
// client closes first, streamClosed_ alone is true and nothing happens; when the device side ends
// later, both are true and the worker stops.
void LocalProxyWorker::ended(End end) {
  bool both = false;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    (end == End::Stream ? streamClosed_ : relayEnded_) = true;
    both = streamClosed_ && relayEnded_;
  }
  if (both) stop();
}

void LocalProxyWorker::stop() {
  TLOG(trace) << "LocalProxyWorker::stop";
  // This only asks for a stop, because the caller may be the setup thread or a callback. When the
  // manager is already gone nothing is scheduled, and the destructor does the closing.
  if (std::shared_ptr<LocalProxyWorkerManager> manager = manager_.lock()) {
    manager->scheduleStop(shared_from_this());
  }
}

bool LocalProxyWorker::stopFromManager() {
  TLOG(trace) << "LocalProxyWorker::stopFromManager";
  boost::system::error_code ignored;
  // The shutdown makes pending socket operations finish, so their callbacks run and release the
  // worker; the socket itself is closed in the destructor.
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  if (std::shared_ptr<StreamingInterface> s = stream()) {
    TLOG(trace) << "stream_->forceClose";
    s->forceClose();
  }
  bool started = false;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    started = setupStarted_;
  }
  if (started && setupThreadOwner != this && setupThread_.joinable()) {
    bool interrupted = false;
    // Joined without lock_, because run needs that lock to store the stream and would otherwise
    // never finish.
    setupThread_.join(&interrupted);
    // A stream the setup thread opened meanwhile goes too.
    if (std::shared_ptr<StreamingInterface> s = stream()) s->forceClose();
  }
  return true;
}

}  // namespace tarvo
