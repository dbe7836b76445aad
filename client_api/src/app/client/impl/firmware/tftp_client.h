// A TFTP client (octet mode, 512-byte blocks, no options) for the firmware updater: it reads a
// device's descriptor file and writes the application image. The device answers from the port
// it was asked on (69 by default); a reply from any other address or port is ignored.
//
// Every packet is sent up to five times; each attempt waits for a reply on the socket (a timed
// wait, 1000 ms by default, that `abort` cuts short). The transfer fails on the first wrong
// reply: another opcode, another block number (also a duplicated block), an ERROR packet.
// Block numbers are sent and compared modulo 65536.
//
// Progress codes reported (code, value1, value2): 0 upload starts, 1 download starts (-1, -1);
// 2 progress (bytes so far; the upload's total, -1 for a download); 3 transfer completed;
// 4 transfer failed with value1 0 (a download's final ACK not sent), 1 (upload), 2 (download).
//
// One worker thread uses a client; `abort` may come from any other thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

namespace boost::asio {
class io_context;
}

namespace tarvo {

class IProgressReporter;

// The datagram socket under the client; tests and fuzzing put their own behind it.
class TftpSocket {
 public:
  enum class Wait { datagram, timeout, woken, error };
  virtual ~TftpSocket() = default;
  // Sends one datagram; false when it could not be sent.
  virtual bool sendTo(const std::uint8_t* data, std::size_t size,
                      const boost::asio::ip::address_v4& address, std::uint16_t port) = 0;
  // Waits up to `waitMs` for one datagram and receives at most `capacity` bytes of it (the rest
  // of a longer one is dropped) with its sender. Returns early with `woken` after `wake`, with
  // `error` when the receive failed. A failure of the wait itself is thrown as a system error.
  virtual Wait receiveFrom(std::uint8_t* buffer, std::size_t capacity, std::size_t& length,
                           boost::asio::ip::address_v4& address, std::uint16_t& port,
                           int waitMs) = 0;
  // Makes the current and every later wait return `woken` until `clearWake`; any thread.
  virtual void wake() = 0;
  virtual void clearWake() = 0;
};

// A UDP socket over IPv4 on `io`, not bound (the system picks the port on the first send). An
// opening failure is thrown as a system error labelled "open".
std::unique_ptr<TftpSocket> makeUdpTftpSocket(boost::asio::io_context& io);

class TftpClient {
 public:
  static constexpr std::uint16_t kDefaultServerPort = 69;
  static constexpr int kAttempts = 5;
  static constexpr int kDefaultReplyWaitMs = 1000;
  static constexpr std::size_t kReplyCapacity = 1500;
  static constexpr std::size_t kBlockSize = 512;

  // Opens a UDP socket on `io` for the device at `server` (throws as makeUdpTftpSocket).
  TftpClient(boost::asio::io_context& io, const boost::asio::ip::address_v4& server,
             std::uint16_t serverPort = kDefaultServerPort);
  TftpClient(std::unique_ptr<TftpSocket> socket, const boost::asio::ip::address_v4& server,
             std::uint16_t serverPort = kDefaultServerPort);
  ~TftpClient();
  TftpClient(const TftpClient&) = delete;
  TftpClient& operator=(const TftpClient&) = delete;

  void setReporter(std::shared_ptr<IProgressReporter> reporter);
  // The wait of each attempt, used by download and upload (1000 ms by default).
  void setReplyWait(int waitMs) { replyWaitMs_ = waitMs; }
  // A flag of the owner that stops transfers as `abort` does, but that no transfer clears: an
  // abort that comes just before a transfer starts is not lost.
  void setAbortFlag(const std::atomic<bool>* flag) { abortFlag_ = flag; }

  // Reads `name` into `buffer` of `size` bytes; `length` gets the bytes received. A file
  // longer than the buffer fails (code 4 with 2) without writing past it.
  bool download(const std::string& name, std::uint8_t* buffer, std::size_t size,
                std::size_t& length);
  // Writes `length` bytes as `name`. After the data, one empty DATA block always follows.
  bool upload(const std::uint8_t* data, std::uint32_t length, const std::string& name);
  // The transfer in progress returns false, without a report, at its next check; a reply wait
  // in progress ends at once. The next transfer starts unaborted.
  void abort();

  // Sends `packet` up to five times, each time waiting `waitMs` for a reply; the length of the
  // first reply, 0 when none came, a send failed or the transfer was aborted.
  std::size_t sendAndReceive(const std::uint8_t* packet, std::size_t length, std::uint8_t* reply,
                             std::size_t capacity = kReplyCapacity,
                             int waitMs = kDefaultReplyWaitMs);
  // Waits up to `waitMs` for a non-empty datagram from the server's address and port; its
  // length, 0 when none came (others are dropped), the receive failed or the wait was aborted.
  std::size_t waitReply(std::uint8_t* reply, std::size_t capacity, int waitMs);
  // Sends one datagram to the server; false when it could not be sent.
  bool send(const std::uint8_t* packet, std::size_t length);

 private:
  bool aborted() const;
  void startTransfer();
  void notify(std::int32_t code, std::int32_t value1, std::int32_t value2);

  std::unique_ptr<TftpSocket> socket_;
  boost::asio::ip::address_v4 server_;
  std::uint16_t serverPort_;
  std::shared_ptr<IProgressReporter> reporter_;
  std::atomic<bool> aborted_{false};
  const std::atomic<bool>* abortFlag_ = nullptr;
  int replyWaitMs_ = kDefaultReplyWaitMs;
};

}  // namespace tarvo
