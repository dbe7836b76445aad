// The connection object the upper layers (device requests, streams and tunnels, the session)
// send and receive through once a device is connected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tarvo {

class Framing;

class AbstractConnection {
 public:
  // Results of waitForData and receive.
  enum Result : int { kOk = 0, kNoneAvailable = 1, kClosed = 4, kFailed = 5 };

  AbstractConnection() = default;
  virtual ~AbstractConnection() = default;
  AbstractConnection(const AbstractConnection&) = delete;
  AbstractConnection& operator=(const AbstractConnection&) = delete;

  // Waits at most `microseconds` for received data.
  virtual int waitForData(std::int64_t microseconds) = 0;
  // Copies the next received data into [buffer, buffer + capacity); `length` receives the
  // number of bytes placed, `tag` (may be null) the unit's tag.
  virtual int receive(std::uint8_t* buffer, std::size_t capacity, std::size_t& length,
                      std::uint16_t* tag = nullptr) = 0;
  // The number of bytes sent, 0 when the connection is busy (try again), -1 on failure.
  virtual int send(const std::uint8_t* data, std::size_t length, std::uint16_t tag = 0) = 0;
  // Clears the open flag; true.
  virtual bool close();
  // Further closing entries of the upper layers; they close like `close`.
  virtual bool disconnect() = 0;
  virtual bool shutdown() = 0;
  // Whether the connection runs over a framing.
  virtual bool hasFraming() = 0;
  virtual bool isClosed() = 0;
  virtual bool isNotClosed() = 0;
  virtual bool isOpen();
  virtual bool isOtherPeerMicroDevice();
  // The device's own URL for its user interface; empty when it gave none.
  virtual std::string getCustomUrl();
  virtual std::string getMicroVersion();
  // Never used on a connection of this library (a call is a programming error).
  virtual std::shared_ptr<Framing> framing() = 0;

  void setName(const std::string& name);
  std::string getName() const;
  void setCustomUrl(const std::string& url);
  void setMicroVersion(const std::string& version);

 protected:
  mutable std::mutex lock_;
  std::string customUrl_;  // guarded by lock_

 private:
  std::string name_;
  bool open_ = true;
  std::string microVersion_;
};

}  // namespace tarvo
