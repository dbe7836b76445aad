// The micro connection: request/response dialogues over UDP with one legacy micro device on
// the local network.
//
// A request travels as one datagram: 12 header bytes (zero, the dialogue's sequence number as
// 32-bit little-endian, zero) and at most 1488 request bytes. The device answers with the same
// header bytes 4 to 7; bit 0x40 of the answer's byte 1 marks an application exception. The
// request is sent again at a fixed interval until the answer or the overall time-out; only
// datagrams from the device's endpoint are looked at. No encryption, no keep-alive.
//
// Threads: `dialogue` blocks its caller and dialogues run one at a time; receptions complete
// on the shared IO service; `close` may be called from any thread and ends a running dialogue
// at once. The connection must be owned by a shared pointer before `open` (its receptions
// hold a weak reference and never reach a destroyed connection).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace tarvo {

class TarvoIoService;

class UTarvoConnection : public std::enable_shared_from_this<UTarvoConnection> {
 public:
  enum DialogueResult : int {
    DLG_OK = 0,               // an answer arrived (exception bit clear, or no answer bytes)
    DLG_DEVICE_ERROR = 1,     // an answer with the exception bit and at least one byte
    DLG_RECEIVE_FAILURE = 2,  // no usable answer: time-out, not open, or unreadable answer
    DLG_SEND_FAILURE = 3,     // the request was not sent whole (or is longer than 1488 bytes)
  };

  static constexpr std::size_t kMaxDatagram = 1500;
  static constexpr std::size_t kHeaderLength = 12;
  static constexpr std::size_t kMaxRequest = kMaxDatagram - kHeaderLength;
  static constexpr std::uint8_t kExceptionBit = 0x40;  // in byte 1 of an answer

  // Creates the socket object on the shared IO service without opening it.
  explicit UTarvoConnection(const std::string& name);
  // Aborts the connection. Off the IO service's threads it waits (at most one second) until
  // the outstanding reception has completed, so none is left queued behind the connection.
  virtual ~UTarvoConnection();
  UTarvoConnection(const UTarvoConnection&) = delete;
  UTarvoConnection& operator=(const UTarvoConnection&) = delete;

  virtual bool isOpen();
  // Aborts the connection: a running dialogue ends with DLG_RECEIVE_FAILURE. Off the IO
  // service's threads it waits (at most one second) for the outstanding reception to finish.
  // Returns true.
  virtual bool close();
  // One dialogue: `buffer` holds the request in its first `requestLength` bytes and receives
  // the answer bytes (`capacity` is its size); `responseLength` is the number of answer bytes
  // written, 0 when there are none. `timeoutMs` bounds the whole dialogue; the request is sent
  // again every `retransmitMs` (0 or less, or more than `timeoutMs`: every `timeoutMs`). An
  // answer longer than `capacity` is DLG_RECEIVE_FAILURE.
  virtual DialogueResult dialogue(std::uint8_t* buffer, std::uint32_t capacity,
                                  std::uint32_t requestLength, std::uint32_t& responseLength,
                                  std::int32_t timeoutMs, std::int32_t retransmitMs);

  // Opens an IPv4 socket on a system-chosen port and starts receiving; false (with an error
  // line) when the socket cannot be opened or bound, when the connection was opened before,
  // or when it is not owned by a shared pointer.
  bool open(const boost::asio::ip::udp::endpoint& device);

  const std::string& name() const { return name_; }
  // The socket's own endpoint (port 0 before `open`).
  boost::asio::ip::udp::endpoint localEndpoint();

 private:
  enum State : int { kCreated = 0, kOpen = 1, kStopped = 2 };

  void startRead();
  void handleRead(const boost::system::error_code& error, std::size_t bytes);
  // Bytes of the request sent, 0 when it is too long, -1 on a send error.
  int iWrite(const std::uint8_t* request, std::uint32_t length);
  // Answer bytes copied, -1 when the connection is not open or the answer does not fit.
  int iRead(std::uint8_t* buffer, std::uint32_t capacity, bool& exception);
  // Closes the socket; with `wait` waits (at most one second) until no reception is pending.
  void abort(bool wait);
  void setReading(bool reading);

  // Receptions started and not yet completed, shared with their handlers (which outlive the
  // connection when it goes first).
  struct Receptions {
    std::mutex mutex;
    std::condition_variable done;
    int outstanding = 0;
  };

  // Waits (at most one second) until no reception is outstanding.
  void waitForReceptions();

  // The IO service the socket lives on, kept until the socket is gone: a later shutdown of the
  // shared service must not destroy it under the socket.
  std::shared_ptr<TarvoIoService> service_;
  std::shared_ptr<Receptions> receptions_ = std::make_shared<Receptions>();
  std::string name_;
  std::atomic<int> state_{kCreated};
  std::atomic<bool> reading_{false};
  std::array<std::uint8_t, kMaxDatagram> receiveBuffer_{};
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint senderEndpoint_;
  std::mutex lock_;  // held for the whole of a dialogue
  boost::asio::ip::udp::endpoint deviceEndpoint_;
  std::uint32_t sequence_ = 0;  // under rxMutex_
  std::atomic<std::uint32_t> receivedLength_{0};
  std::array<std::uint8_t, kMaxDatagram> sendBuffer_{};

  // Socket calls come from the dialogue's thread, the IO threads and `close`.
  std::mutex socketMutex_;
  // The receive side's hand-over to a waiting dialogue: the sequence number, whether a
  // dialogue waits, the accepted answer, `reading_` and the stop.
  std::mutex rxMutex_;
  std::condition_variable rxCondition_;
  bool awaiting_ = false;
};

}  // namespace tarvo
