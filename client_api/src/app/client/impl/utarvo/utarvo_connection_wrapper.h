// One established device connection used for request/response exchanges: the request goes out
// as one datagram over the connection's framing, is sent again at the given interval and the
// response replaces it in the caller's buffer. The framing's result becomes the library's
// internal error code (and the device's own exception code when it refused the request).
//
//   auto wrapper = std::make_shared<UTarvoGspConnection>(connection);
//   std::uint8_t buffer[1500];  // request in the first `length` bytes
//   std::uint32_t received = 0; std::int32_t error = 0, exception = 0;
//   if (!wrapper->sendRecv(buffer, sizeof buffer, length, received, 5000, 1000, error, exception))
//
// A wrapper has no lock of its own; the framing serialises concurrent exchanges. The last
// holder's release closes a connection that is still open.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace tarvo {

class AbstractConnection;

// What carries a device connection.
enum class DeviceConnectionKind : std::int32_t {
  P2P = 0,
  TCP = 1,
  HTTP = 2,
  LocalLegacy = 3,
  LocalConnection = 4,
  Framing = 5,
  Unknown = 6,
};
// "P2P", "TCP", "HTTP", "LocalLegacy", "LocalConnection", "Framing", "Unknown" (also for any
// other value).
const char* deviceConnectionKindName(DeviceConnectionKind kind);
std::ostream& operator<<(std::ostream& out, DeviceConnectionKind kind);
// The kind of a framing's transport code (Framing::getConnectionType).
DeviceConnectionKind deviceConnectionKindOf(int framingKind);

class UTarvoConnectionWrapperInterface {
 public:
  // True when a response was received: it replaces the request in `buffer` and `received` is
  // its length. On false `error` holds the internal error code; for
  // UTARVO_APPLICATION_EXCEPTION `deviceException` is the device's code, -1 when the device's
  // reply was too short to hold one.
  virtual bool sendRecv(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t requestLength,
                        std::uint32_t& received, std::int32_t completionMs,
                        std::int32_t retransmissionMs, std::int32_t& error,
                        std::int32_t& deviceException) = 0;
  virtual void close() = 0;
  virtual bool isOpen() = 0;
  virtual std::string getCustomUrl() = 0;
  virtual void setCustomUrl(const std::string& url) = 0;
  virtual std::string getMicroVersion() = 0;
  virtual void setMicroVersion(const std::string& version) = 0;
  virtual DeviceConnectionKind getConnectionType() = 0;
  virtual std::shared_ptr<AbstractConnection> getConnection() = 0;
  virtual ~UTarvoConnectionWrapperInterface() = default;
};

class UTarvoGspConnection : public UTarvoConnectionWrapperInterface {
 public:
  static constexpr std::chrono::milliseconds kDefaultFramingWait{12500};

  // `framingWait` bounds the wait for the framing to become ready in sendRecv.
  explicit UTarvoGspConnection(std::shared_ptr<AbstractConnection> connection,
                               std::chrono::milliseconds framingWait = kDefaultFramingWait);
  ~UTarvoGspConnection() override;
  UTarvoGspConnection(const UTarvoGspConnection&) = delete;
  UTarvoGspConnection& operator=(const UTarvoGspConnection&) = delete;

  // A connection that is not a framing adapter, or a framing not ready within the wait, gives
  // false with DATA_TRANSMISSION_PROBLEM.
  bool sendRecv(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t requestLength,
                std::uint32_t& received, std::int32_t completionMs, std::int32_t retransmissionMs,
                std::int32_t& error, std::int32_t& deviceException) override;
  void close() override;
  bool isOpen() override;
  std::string getCustomUrl() override;
  void setCustomUrl(const std::string& url) override;
  std::string getMicroVersion() override;
  void setMicroVersion(const std::string& version) override;
  DeviceConnectionKind getConnectionType() override;
  std::shared_ptr<AbstractConnection> getConnection() override;

 private:
  bool waitForFraming();

  const std::shared_ptr<AbstractConnection> connection_;
  const std::chrono::milliseconds framingWait_;
};

}  // namespace tarvo
