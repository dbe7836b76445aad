/*
 * Opens a byte stream to a device over a connection's framing and offers blocking calls on top of
 * polled reads and asynchronous writes. open() gets the connection from the session's tunnel
 * manager, checks the peer and leaves the rest to openStreamOnConnection, which waits for the
 * framing and asks its stream manager for a stream. stream_ stays null until open() has succeeded,
 * and the calls that use it test for that first. A read polls with a short pause between attempts,
 * while a write sleeps on a condition variable until its completion handler is gone.
 */
#include "app/client/impl/utarvo_stream/utarvo_stream.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "app/client/impl/proxy/connection_pool.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/framing/framingstreammanager.h"
#include "comm/streaming/streaminginterface.h"
#include "comm/streaming/utarvo_stream.h"
#include "util/deadline.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {
namespace {

// Counts UTarvoStream objects from constructor to destructor, whether or not they were ever
// opened.
std::atomic<long> g_live{0};

constexpr std::size_t kReadBlock = 1400;

FramingStreamConfig configuredStreamConfig() {
  FramingStreamConfig config;
  const auto packetSize = static_cast<std::uint16_t>(Configuration::streamDefaultPacketSize());
  const auto windowSize = static_cast<std::uint16_t>(Configuration::streamDefaultWindowSize());
  config.recvPacketSize = packetSize;
  config.xmitPacketSize = packetSize;
  config.recvWinSize = windowSize;
  config.xmitWinSize = windowSize;
  config.maxRetrans = static_cast<std::uint16_t>(Configuration::streamDefaultMaxRetrans());
  config.timeoutMsec = static_cast<std::uint16_t>(Configuration::streamDefaultTimeoutMsec());
  // A window size of 0 switches both WSRF and SACK off; any other size switches both on.
  config.enableWSRF = windowSize != 0 ? 1 : 0;
  config.enableSACK = windowSize != 0 ? 1 : 0;
  return config;
}

// What a write waits for: its completion has run (or will never run) and every copy of it is
// gone. The last copy's token ends the wait.
struct WriteWait {
  // Guards released and result, which the completion may write on another thread than the one
  // waiting.
  std::mutex mutex;
  std::condition_variable done;
  bool released = false;
  // Kept when the completion never ran (destroyed unrun with a stopped IO service).
  UTarvoStreamResult result = resultStreamClosed;
};

// The handler holds its token through a shared pointer, so copies of the handler share one token
// and its destructor runs once, when the last of them goes. Copying the token itself is forbidden,
// as a second token would end the wait too early.
struct WriteToken {
  explicit WriteToken(std::shared_ptr<WriteWait> wait) : wait(std::move(wait)) {}
  ~WriteToken() {
    // The guard is destroyed at the end of this body, before the member wait, so the mutex still
    // exists when it is unlocked.
    std::lock_guard<std::mutex> guard(wait->mutex);
    wait->released = true;
    wait->done.notify_all();
  }
  WriteToken(const WriteToken&) = delete;
  WriteToken& operator=(const WriteToken&) = delete;
  std::shared_ptr<WriteWait> wait;
};

}  // namespace

int openStreamOnConnection(const std::shared_ptr<AbstractConnection>& connection,
                           std::shared_ptr<StreamingInterface>& stream,
                           const UTarvoStreamTimings& timings) {
  const auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection);
  if (!adapter) {
    TLOG(error) << "Internal error: unexpected connection type";
    return 1;
  }
  const FramingStreamConfig config = configuredStreamConfig();
  const std::shared_ptr<Framing> framing = adapter->getFraming();

  Deadline deadline;
  deadline.start(timings.framingWaitMs);
  // Without a framing this stays false for the whole wait, and the open then fails below for want
  // of a manager.
  const auto ready = [&] { return adapter->isOpen() && framing && framing->isReady(); };
  if (!ready()) {
    TLOG(trace) << "Control framing is not yet open, waiting for up to " << timings.framingWaitMs
                << "milliseconds";
    // The open goes on when the framing never became ready: the manager's wait then decides.
    while (!ready() && !deadline.expired()) {
    }
  }

  // A missing framing gives no manager and a missing manager gives no stream, so the single test
  // on opened covers all three failures.
  std::shared_ptr<FramingStreamManager> manager = framing ? framing->getStreamManager() : nullptr;
  std::shared_ptr<StreamingInterface> opened =
      manager ? manager->openStreamAndWait(framing, config, timings.openWaitMs) : nullptr;
  if (!opened) {
    TLOG(trace) << "Open failed";
    return 1;
  }
  // Getting a stream object does not prove that the handshake finished. One that is not open is
  // shut down here and the caller's stream argument stays unchanged.
  if (!opened->isOpen()) {
    TLOG(error) << "Valid framing structure but state is not open";
    opened->close();
    opened->cancel();  // else its timer cycle keeps it alive
    return 1;
  }
  stream = std::move(opened);
  return 0;
}

UTarvoStream::UTarvoStream(std::shared_ptr<SessionInterface> session, std::string host,
                           UTarvoStreamTimings timings)
    : session_(std::move(session)), host_(std::move(host)), timings_(timings) {
  g_live.fetch_add(1);
}

UTarvoStream::~UTarvoStream() {
  if (stream_) {
    // A stream that is already closed needs only the cancel.
    if (!stream_->isClosed()) stream_->forceClose();
    stream_->cancel();
  }
  g_live.fetch_sub(1);
}

long UTarvoStream::liveCount() { return g_live.load(); }

UTarvoStreamResult UTarvoStream::open() {
  TLOG(trace) << "streamOpen begin " << host_;
  std::int32_t error = 0;
  std::shared_ptr<AbstractConnection> connection;
  // Without a session or a tunnel manager the connection stays null, which ends as
  // resultConnectFailed with error 0 in the log.
  if (session_) {
    if (std::shared_ptr<UTarvoTunnelManager> tunnels = session_->getUTarvoTunnelManager()) {
      connection = tunnels->getConnection(host_, session_, error);
    }
  }
  if (!connection) {
    TLOG(error) << "Could not create connection to " << host_ << ", error " << error;
    return resultConnectFailed;
  }
  if (!connection->isOtherPeerMicroDevice()) {
    TLOG(error) << "Peer is not micro streaming capable";
    return resultStreamingUnsupported;
  }
  std::shared_ptr<StreamingInterface> stream;
  if (openStreamOnConnection(connection, stream, timings_) != 0) return resultFailed;
  if (const auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection)) {
    // Held weakly, so this object does not prolong the framing's life; connectionType() has to
    // lock it before use.
    framing_ = adapter->getFraming();
  }
  // Assigned last, so after a failed open the other calls still see no stream.
  stream_ = std::move(stream);
  return resultOk;
}

bool UTarvoStream::isOpen() { return stream_ && stream_->isOpen(); }

UTarvoStreamResult UTarvoStream::read(char** data, std::size_t* length) {
  // Reading into a local block first means that only as many bytes as arrived are allocated. The
  // receive time-out applies as in readIntoBuf.
  char buffer[kReadBlock];
  std::size_t count = 0;
  const UTarvoStreamResult result = readIntoBuf(buffer, sizeof buffer, &count);
  if (result != resultOk) return result;
  char* block = static_cast<char*>(std::malloc(count));
  // malloc(0) may return null, so null counts as a failure only when there are bytes to copy.
  if (block == nullptr && count != 0) return resultFailed;
  if (count != 0) std::memcpy(block, buffer, count);
  *data = block;
  *length = count;
  return resultOk;
}

UTarvoStreamResult UTarvoStream::readIntoBuf(char* buffer, std::size_t length,
                                             std::size_t* readLength) {
  if (!stream_) return resultFailed;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Loaded once, so a time-out set while this read is waiting takes effect from the next read.
  const std::int32_t timeout = receiveTimeout_.load();
  std::size_t count = 0;
  for (;;) {
    count = 0;
    const StreamResult r = stream_->read(reinterpret_cast<std::uint8_t*>(buffer), length, &count);
    // Any successful attempt ends the read, even with fewer bytes than asked for; the buffer is
    // not filled up by further attempts.
    if (r == streamOk) break;
    if (r == streamClosed) return resultStreamClosed;
    if (r == streamFailed) return resultAborted;
    if (r != streamWouldBlock) {
      TLOG(error) << "Could not read from stream";
      return resultFailed;
    }
    count = 0;
    if (timeout == 0) break;
    // -1 skips both tests and polls until data, an end or an error comes. With 300, the loop ends
    // at the first empty attempt made more than 300 ms after the start, so data that arrives
    // during the last pause is still returned.
    if (timeout != -1) {
      if (timeout < 0) break;  // after the first attempt, as a time-out of 0
      if (Clock::now() - start > std::chrono::milliseconds(timeout)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timings_.readPauseMs));
  }
  *readLength = count;
  if (count != 0) TLOG(trace) << "streamRead returns TARVO_OK with bytes: " << count;
  return resultOk;
}

UTarvoStreamResult UTarvoStream::write(const char* data, std::size_t length) {
  if (!stream_) return resultStreamClosed;
  TLOG(trace) << "Sending on stream " << static_cast<const void*>(stream_.get()) << " - open? "
              << (stream_->isOpen() ? 1 : 0) << " len " << length;
  auto wait = std::make_shared<WriteWait>();
  {
    // The inner block drops the writer's own reference to the token before the wait. If it were
    // kept, released could never become true and the write would hang.
    auto token = std::make_shared<WriteToken>(wait);
    stream_->asyncWriteAll(
        reinterpret_cast<const std::uint8_t*>(data), length,
        [token, length](const boost::system::error_code& error, std::size_t count) {
          std::lock_guard<std::mutex> guard(token->wait->mutex);
          // The count is tested before the error: a complete transfer is resultOk even if an error
          // came with it. For a length of 0, a count of 0 is complete. A short count without an
          // error keeps the initial resultStreamClosed.
          if (count == length) {
            token->wait->result = resultOk;
          } else if (error) {
            token->wait->result = resultStreamClosed;
          }
        });
  }
  std::unique_lock<std::mutex> lock(wait->mutex);
  // The predicate covers a completion that ran before this point: released is already true and the
  // missed notification does no harm. The caller's data must stay valid until this returns.
  wait->done.wait(lock, [&] { return wait->released; });
  return wait->result;
}

UTarvoStreamResult UTarvoStream::close() {
  if (!stream_) return resultOk;
  Deadline deadline;
  deadline.start(timings_.closeWaitMs);
  while (!deadline.expired()) {
    if (stream_->close()) break;
  }
  // stream_ is kept, so a stream that did not close in time is still there for the destructor to
  // force closed.
  return resultOk;
}

// Hands out the framing's raw code, not a DeviceConnectionKind.
UTarvoStreamResult UTarvoStream::connectionType(int* kind) {
  if (!stream_) return resultFailed;
  const std::shared_ptr<Framing> framing = framing_.lock();
  if (!framing) return resultFailed;
  *kind = framing->getConnectionType();
  return resultOk;
}

int UTarvoStream::setReceiveTimeout(std::int32_t milliseconds) {
  // Not range-checked: a negative value other than -1 makes reads behave as with 0.
  receiveTimeout_.store(milliseconds);
  return 0;
}

int UTarvoStream::setOption2Value(std::int32_t value) {
  option2Value_.store(value);
  return 0;
}

}  // namespace tarvo
