/*
 * Sends one request and receives its response over the framing held by a FramingConnectionAdapter,
 * and passes the other calls on to the wrapped connection. sendRecv first polls through
 * waitForFraming until the framing reports ready, then turns the framing's result into an error
 * code, a byte count and, for a refused request, the device's exception code. The connection
 * pointer is const and set at construction, so the methods all work on the same connection. It may
 * be null: the calls then give false, an empty string, Unknown or null instead of failing.
 */
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "comm/framing/framing.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

namespace {

// The readiness of a framing is polled, starting fast and backing off to this pause.
constexpr std::chrono::milliseconds kLongestPause{20};

}  // namespace

const char* deviceConnectionKindName(DeviceConnectionKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a newly added kind. Values outside the enumeration leave the switch and reach the final
  // return.
  switch (kind) {
    case DeviceConnectionKind::P2P:
      return "P2P";
    case DeviceConnectionKind::TCP:
      return "TCP";
    case DeviceConnectionKind::HTTP:
      return "HTTP";
    case DeviceConnectionKind::LocalLegacy:
      return "LocalLegacy";
    case DeviceConnectionKind::LocalConnection:
      return "LocalConnection";
    case DeviceConnectionKind::Framing:
      return "Framing";
    case DeviceConnectionKind::Unknown:
      break;
  }
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, DeviceConnectionKind kind) {
  return out << deviceConnectionKindName(kind);
}

// Codes 1, 3 and 6 all become TCP, so the original code cannot be recovered from the kind. HTTP
// and Framing are never produced here.
DeviceConnectionKind deviceConnectionKindOf(int framingKind) {
  switch (framingKind) {
    case 1:
    case 3:
    case 6:
      return DeviceConnectionKind::TCP;
    case 2:
      return DeviceConnectionKind::LocalLegacy;
    case 4:
      return DeviceConnectionKind::P2P;
    case 5:
      return DeviceConnectionKind::LocalConnection;
    default:
      return DeviceConnectionKind::Unknown;
  }
}

UTarvoGspConnection::UTarvoGspConnection(std::shared_ptr<AbstractConnection> connection,
                                         std::chrono::milliseconds framingWait)
    : connection_(std::move(connection)), framingWait_(framingWait) {}

UTarvoGspConnection::~UTarvoGspConnection() {
  // After an explicit close() this does nothing. Others who obtained the connection through
  // getConnection() see it closed too.
  if (connection_ && connection_->isOpen()) connection_->close();
}

bool UTarvoGspConnection::waitForFraming() {
  // The cast gives null both for a null connection and for one of another type, so one test covers
  // both. These cases fail at once, without using up the wait.
  auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection_);
  if (!adapter || !adapter->getFraming()) {
    TLOG(warn) << "Framing pointer not available";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + framingWait_;
  std::chrono::milliseconds pause{1};
  for (;;) {
    // Fetched anew in each round, and the shared pointer keeps the framing alive during the check.
    const std::shared_ptr<Framing> framing = adapter->getFraming();
    if (framing && framing->isReady()) {
      TLOG(trace) << "Framing is ready, continuing";
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // The deadline is tested after the readiness, so a wait of 0 ms still gets one attempt and a
    // framing that turns ready during the last sleep is accepted.
    if (now >= deadline) break;
    // The last sleep is cut to the time left: with 5 ms to go and a pause of 16 ms it lasts 5 ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // The pauses run 1, 2, 4, 8, 16, 20, 20 ms, since 32 is cut to 20.
    pause = std::min(pause * 2, kLongestPause);
  }
  TLOG(warn) << "Framing not ready within " << framingWait_.count() << " ms";
  return false;
}

bool UTarvoGspConnection::sendRecv(std::uint8_t* buffer, std::uint32_t capacity,
                                   std::uint32_t requestLength, std::uint32_t& received,
                                   std::int32_t completionMs, std::int32_t retransmissionMs,
                                   std::int32_t& error, std::int32_t& deviceException) {
  // Cleared before anything can fail, so a failed exchange does not leave an old count behind.
  // deviceException, by contrast, is written only for APP_EXCEPTION.
  received = 0;
  if (!waitForFraming()) {
    error = DATA_TRANSMISSION_PROBLEM;
    return false;
  }
  // waitForFraming returned true, so this cast has already succeeded once on the same const
  // pointer and needs no second test.
  auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection_);
  const std::shared_ptr<Framing> framing = adapter->getFraming();
  unsigned length = 0;
  const FramingResult result =
      framing->sendRecv(buffer, capacity, requestLength, &length, completionMs, retransmissionMs);
  // The framing never reports more than the buffer holds; a count beyond it is not trusted.
  length = std::min<unsigned>(length, capacity);
  // The default for results that set no code of their own: NONE_AVAIL, CLOSED, ERR, INV_OP, an
  // unlisted value and an exception reply that is too short.
  error = DATA_TRANSMISSION_PROBLEM;
  switch (result) {
    case FramingResult::OK:
      error = OK;
      received = length;
      TLOG(trace) << "Framing send/recv successfully completed (received " << length << " bytes)";
      return true;
    case FramingResult::APP_EXCEPTION:
      // Set although the call returns false, so the caller knows how many bytes of the exception
      // reply are in the buffer.
      received = length;
      if (length >= 4 && buffer != nullptr) {
        // The code is big-endian: 00 00 01 02 gives 258, and FF FF FF FE gives -2 after the cast.
        // Each byte is widened to 32 unsigned bits first, because shifting a promoted int by 24
        // could run into its sign bit.
        const std::uint32_t code = (std::uint32_t{buffer[0]} << 24) |
                                   (std::uint32_t{buffer[1]} << 16) |
                                   (std::uint32_t{buffer[2]} << 8) | std::uint32_t{buffer[3]};
        deviceException = static_cast<std::int32_t>(code);
        error = UTARVO_APPLICATION_EXCEPTION;
        TLOG(trace) << "Device sent application exception " << deviceException;
      } else {
        // A device can also send -1 itself as FF FF FF FF; error tells the two apart, as it stays
        // DATA_TRANSMISSION_PROBLEM here.
        deviceException = -1;
        TLOG(warn) << "Device sent exception but it could not be read from buffer - "
                      "considering this a non-application problem";
      }
      return false;
    case FramingResult::RECV_FAIL:
      error = QUERY_RESPONSE_RECV_FAILURE;
      break;
    case FramingResult::SEND_FAIL:
      error = QUERY_SEND_FAILURE;
      break;
    case FramingResult::NONE_AVAIL:
    case FramingResult::CLOSED:
    case FramingResult::ERR:
    case FramingResult::INV_OP:
      break;
    default:
      TLOG(error) << "An error occurred when communicating with Tarvo device, status = "
                  << static_cast<int>(result);
      return false;
  }
  TLOG(error) << "Framing send/recv error: " << framingResultName(result);
  return false;
}

void UTarvoGspConnection::close() {
  if (connection_) connection_->close();
}

bool UTarvoGspConnection::isOpen() { return connection_ && connection_->isOpen(); }

std::string UTarvoGspConnection::getCustomUrl() {
  return connection_ ? connection_->getCustomUrl() : std::string();
}

void UTarvoGspConnection::setCustomUrl(const std::string& url) {
  if (connection_) connection_->setCustomUrl(url);
}

std::string UTarvoGspConnection::getMicroVersion() {
  return connection_ ? connection_->getMicroVersion() : std::string();
}

void UTarvoGspConnection::setMicroVersion(const std::string& version) {
  if (connection_) connection_->setMicroVersion(version);
}

DeviceConnectionKind UTarvoGspConnection::getConnectionType() {
  auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection_);
  if (!adapter) return DeviceConnectionKind::Unknown;
  const std::shared_ptr<Framing> framing = adapter->getFraming();
  if (!framing) return DeviceConnectionKind::Unknown;
  return deviceConnectionKindOf(framing->getConnectionType());
}

std::shared_ptr<AbstractConnection> UTarvoGspConnection::getConnection() { return connection_; }

}  // namespace tarvo
