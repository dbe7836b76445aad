/*
 * Runs TFTP transfers in lockstep over a datagram socket: each packet is sent, resent on silence,
 * and answered before the next one goes out. Download and upload both build on sendAndReceive,
 * which repeats send and waitReply; waitReply filters out strangers' datagrams. An abort travels
 * by two ways, a flag tested between steps and a wake-up that ends a blocked wait. A length of 0
 * from the lower methods stands for silence, failure and abort alike, so the transfers test the
 * abort flag before they report a failure.
 */
#include "app/client/impl/firmware/tftp_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include "app/client/impl/firmware/progress_reporter.h"
#include "base/log.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

constexpr std::uint16_t kOpRrq = 1;
constexpr std::uint16_t kOpWrq = 2;
constexpr std::uint16_t kOpData = 3;
constexpr std::uint16_t kOpAck = 4;

// Reports carry signed 32-bit values, so larger byte counts stay at 2147483647 instead of turning
// negative.
std::int32_t clampToInt32(std::uint64_t value) {
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

// Opcode, file name, 0, "octet", 0.
std::vector<std::uint8_t> requestPacket(std::uint16_t opcode, const std::string& name) {
  // Opcode 2, the name with its 0, and 6 for "octet" with its 0.
  std::vector<std::uint8_t> packet(2 + name.size() + 1 + 6);
  OBuffer out(packet.data(), packet.size());
  out.writeU16(opcode);
  out.writeCString(name);
  out.writeCString("octet");
  packet.resize(out.used());
  return packet;
}

// Opcode and block number of a reply; false when it is shorter than 4 bytes.
bool replyHeader(const std::uint8_t* reply, std::size_t length, std::uint16_t& opcode,
                 std::uint16_t& block) {
  IBuffer in(reply, length);
  return in.readU16(opcode) && in.readU16(block);
}

// Pairs the UDP socket with an eventfd, so that another thread can end a wait without touching the
// socket itself.
class UdpTftpSocket : public TftpSocket {
 public:
  explicit UdpTftpSocket(asio::io_context& io) : socket_(io) {
    boost::system::error_code error;
    socket_.open(udp::v4(), error);
    if (error) throw boost::system::system_error(error, "open");
    // Non-blocking, so that clearWake returns at once when no wake-up is pending.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      throw boost::system::system_error(
          boost::system::error_code(errno, boost::system::system_category()), "open");
    }
  }
  ~UdpTftpSocket() override {
    ::close(wakeFd_);
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  bool sendTo(const std::uint8_t* data, std::size_t size, const address_v4& address,
              std::uint16_t port) override {
    boost::system::error_code error;
    socket_.send_to(asio::buffer(data, size), udp::endpoint(address, port), 0, error);
    return !error;
  }

  Wait receiveFrom(std::uint8_t* buffer, std::size_t capacity, std::size_t& length,
                   address_v4& address, std::uint16_t& port, int waitMs) override {
    pollfd fds[2] = {{socket_.native_handle(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // A negative timeout would make poll wait without end, hence the lower bound of 0.
    const int ready = ::poll(fds, 2, std::max(waitMs, 0));
    if (ready < 0) {
      if (errno == EINTR) return Wait::timeout;  // the caller waits again for what is left
      throw boost::system::system_error(
          boost::system::error_code(errno, boost::system::system_category()), "available");
    }
    // A wake-up wins over a datagram that is ready at the same time; the datagram stays queued in
    // the socket for a later call.
    if (fds[1].revents != 0) return Wait::woken;
    if (ready == 0) return Wait::timeout;
    sockaddr_in from{};
    socklen_t fromSize = sizeof(from);
    // Readiness is no promise: a datagram can be discarded after poll reported it, for example for
    // a bad checksum. MSG_DONTWAIT keeps the call from blocking then, and the result counts as a
    // timeout.
    const ssize_t received = ::recvfrom(socket_.native_handle(), buffer, capacity, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Wait::timeout;
      return Wait::error;
    }
    length = static_cast<std::size_t>(received);
    address = address_v4(ntohl(from.sin_addr.s_addr));
    port = ntohs(from.sin_port);
    return Wait::datagram;
  }

  void wake() override {
    // Adds to the eventfd counter, which stays readable until clearWake reads it back to 0. A
    // wake-up sent before the wait begins therefore still ends it.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof(one));
  }

  void clearWake() override {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &count, sizeof(count));
  }

 private:
  udp::socket socket_;
  int wakeFd_ = -1;
};

}  // namespace

std::unique_ptr<TftpSocket> makeUdpTftpSocket(asio::io_context& io) {
  return std::make_unique<UdpTftpSocket>(io);
}

TftpClient::TftpClient(asio::io_context& io, const address_v4& server, std::uint16_t serverPort)
    : TftpClient(makeUdpTftpSocket(io), server, serverPort) {}

TftpClient::TftpClient(std::unique_ptr<TftpSocket> socket, const address_v4& server,
                       std::uint16_t serverPort)
    : socket_(std::move(socket)), server_(server), serverPort_(serverPort) {}

TftpClient::~TftpClient() = default;

void TftpClient::setReporter(std::shared_ptr<IProgressReporter> reporter) {
  reporter_ = std::move(reporter);
}

void TftpClient::abort() {
  // The flag is set before the wake-up so that a woken waitReply finds it; in the other order it
  // could take the wake-up for a stale one, clear it and wait on.
  aborted_ = true;
  socket_->wake();
}

bool TftpClient::aborted() const {
  return aborted_.load() || (abortFlag_ != nullptr && abortFlag_->load());
}

void TftpClient::startTransfer() {
  // The wake-up first: an abort between the two lines still leaves the flag or a spurious
  // wake-up, never a lost abort followed by a full wait.
  socket_->clearWake();
  aborted_ = false;
}

void TftpClient::notify(std::int32_t code, std::int32_t value1, std::int32_t value2) {
  if (reporter_) reporter_->report(code, value1, value2);
}

bool TftpClient::send(const std::uint8_t* packet, std::size_t length) {
  if (socket_->sendTo(packet, length, server_, serverPort_)) return true;
  TLOG(warn) << "TFTP: sending to " << server_.to_string() << ":" << serverPort_ << " failed";
  return false;
}

std::size_t TftpClient::waitReply(std::uint8_t* reply, std::size_t capacity, int waitMs) {
  using Clock = std::chrono::steady_clock;
  // One fixed deadline for the whole call: dropped datagrams, early timeouts and stale wake-ups
  // shorten the remaining wait and do not restart it.
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (aborted()) return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // Less than a full millisecond left is truncated to 0 and ends the wait; a waitMs of 0 returns
    // without looking at the socket.
    if (left <= 0) return 0;
    std::size_t length = 0;
    address_v4 from;
    std::uint16_t fromPort = 0;
    switch (socket_->receiveFrom(reply, capacity, length, from, fromPort, static_cast<int>(left))) {
      case TftpSocket::Wait::datagram:
        if (from == server_ && fromPort == serverPort_ && length > 0) return length;
        TLOG(debug) << "TFTP: dropped " << length << " bytes from " << from.to_string() << ":"
                    << fromPort;
        break;
      case TftpSocket::Wait::timeout:
        break;
      case TftpSocket::Wait::woken:
        if (aborted()) return 0;
        socket_->clearWake();  // a wake-up meant for a transfer that has ended
        break;
      case TftpSocket::Wait::error:
        TLOG(warn) << "TFTP: receive failed";
        return 0;
    }
  }
}

std::size_t TftpClient::sendAndReceive(const std::uint8_t* packet, std::size_t length,
                                       std::uint8_t* reply, std::size_t capacity, int waitMs) {
  // Only silence leads to another attempt; the first datagram from the server ends the loop
  // whatever it contains, and the caller judges it. With the default wait a mute device costs
  // about 5 seconds.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (aborted()) return 0;
    if (!send(packet, length)) return 0;
    const std::size_t replyLength = waitReply(reply, capacity, waitMs);
    if (replyLength > 0) return replyLength;
  }
  return 0;
}

bool TftpClient::download(const std::string& name, std::uint8_t* buffer, std::size_t size,
                          std::size_t& length) {
  startTransfer();
  length = 0;
  notify(1, -1, -1);
  std::uint8_t reply[kReplyCapacity];
  const std::vector<std::uint8_t> request = requestPacket(kOpRrq, name);
  std::uint16_t expected = 1;
  std::size_t replyLength =
      sendAndReceive(request.data(), request.size(), reply, sizeof(reply), replyWaitMs_);
  for (;;) {
    if (aborted()) return false;
    std::uint16_t opcode = 0;
    std::uint16_t block = 0;
    // With no reply the length is 0 and the header test fails first, so the subtraction of 4 in
    // the condition below cannot wrap around.
    const bool header = replyHeader(reply, replyLength, opcode, block);
    // A block carries at most 512 bytes; more is no TFTP block (a datagram cut at the
    // capacity looks like that too).
    if (!header || opcode != kOpData || block != expected || replyLength - 4 > kBlockSize) {
      TLOG(warn) << "TFTP: download of " << name << " failed at block " << expected;
      notify(4, 2, -1);
      return false;
    }
    const std::size_t dataLength = replyLength - 4;
    // length never exceeds size here, so the difference cannot wrap; a file that exactly fills the
    // buffer still passes, since its closing empty block needs no room.
    if (dataLength > size - length) {
      TLOG(warn) << "TFTP: " << name << " is longer than the " << size << " bytes it may have";
      notify(4, 2, -1);
      return false;
    }
    if (dataLength > 0) std::memcpy(buffer + length, reply + 4, dataLength);
    length += dataLength;
    notify(2, clampToInt32(length), -1);

    std::uint8_t ack[4];
    OBuffer out(ack, sizeof(ack));
    out.writeU16(kOpAck);
    out.writeU16(block);
    // A full block means that more follows, so its ACK doubles as the request for the next block
    // and is resent on silence. A file of 1024 bytes comes as 512, 512 and 0 bytes.
    if (dataLength == kBlockSize) {
      replyLength = sendAndReceive(ack, sizeof(ack), reply, sizeof(reply), replyWaitMs_);
      // Wraps from 65535 to 0, in step with the 16-bit block number in the packet.
      expected = static_cast<std::uint16_t>(expected + 1);
      continue;
    }
    // The final ACK is sent once, as no reply to it is expected.
    if (!send(ack, sizeof(ack))) {
      notify(4, 0, -1);
      return false;
    }
    notify(3, -1, -1);
    return true;
  }
}

bool TftpClient::upload(const std::uint8_t* data, std::uint32_t length, const std::string& name) {
  startTransfer();
  notify(0, -1, -1);
  std::uint8_t reply[kReplyCapacity];
  const std::vector<std::uint8_t> request = requestPacket(kOpWrq, name);
  std::size_t replyLength =
      sendAndReceive(request.data(), request.size(), reply, sizeof(reply), replyWaitMs_);
  // Tested before the reply, because an aborted wait also yields length 0 and would otherwise be
  // reported as a refusal.
  if (aborted()) return false;
  std::uint16_t opcode = 0;
  std::uint16_t block = 0;
  if (replyLength != 4 || !replyHeader(reply, replyLength, opcode, block) || opcode != kOpAck ||
      block != 0) {
    TLOG(warn) << "TFTP: the device refused to receive " << name;
    notify(4, 1, -1);
    return false;
  }
  std::uint16_t current = 1;
  std::uint32_t offset = 0;
  std::uint32_t remaining = length;
  std::vector<std::uint8_t> packet(4 + kBlockSize);
  for (;;) {
    // For 600 bytes the blocks carry 512, 88 and 0 bytes; for 0 bytes a single empty block is
    // sent.
    const std::uint32_t size = std::min<std::uint32_t>(remaining, kBlockSize);
    OBuffer out(packet.data(), packet.size());
    out.writeU16(kOpData);
    out.writeU16(current);
    out.writeBytes(data + offset, size);
    replyLength = sendAndReceive(packet.data(), out.used(), reply, sizeof(reply), replyWaitMs_);
    if (aborted()) return false;
    if (replyLength != 4 || !replyHeader(reply, replyLength, opcode, block) || opcode != kOpAck ||
        block != current) {
      TLOG(warn) << "TFTP: upload of " << name << " failed at block " << current;
      notify(4, 1, -1);
      return false;
    }
    // Looks at what remained before this block, so it holds only once the empty block has been
    // acknowledged. offset then equals length, and no data was read past the end.
    if (remaining == 0) {
      notify(3, -1, -1);
      return true;
    }
    offset += size;
    remaining -= size;
    current = static_cast<std::uint16_t>(current + 1);
    // Counts acknowledged bytes only: 600 bytes report 512 and then 600, both with total 600.
    notify(2, clampToInt32(offset), clampToInt32(length));
    if (aborted()) return false;
  }
}

}  // namespace tarvo
