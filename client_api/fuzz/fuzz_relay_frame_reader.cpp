// Fuzzes the TCP relay's packet reader through a real loopback connection: the input (after its
// first byte) is what the gateway writes before it ends its side of the stream; the first byte
// picks the receive-buffer sizes (16, 100, 1500, 65535) of the receives in turn. Checks that
// every receive gets exactly one completion (a receive that never completes aborts), that each
// delivered packet is the next whole packet of the stream with its own length, that a packet
// larger than the buffer stays buffered for a larger one, and that once the stream has failed
// every later receive completes with the same error.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "comm/fallback/packet_connection_tcp.h"
#include "throwaway_configuration.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

namespace {

using boost::system::error_code;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t kSizes[] = {16, 100, 1500, 65535};

std::shared_ptr<tarvo::TarvoIoService> g_io;
int g_listener = -1;
std::uint16_t g_port = 0;

struct Completion {
  error_code error;
  std::size_t count = 0;
};

// Waits for one completion; none within the bound is the fault this target looks for.
template <class Start>
Completion waitFor(Start start) {
  auto promise = std::make_shared<std::promise<Completion>>();
  std::future<Completion> future = promise->get_future();
  start([promise](const error_code& error, std::size_t count) {
    promise->set_value(Completion{error, count});
  });
  check(future.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  return future.get();
}

std::size_t lengthAt(const std::uint8_t* bytes) {
  return (static_cast<std::size_t>(bytes[14]) << 8) | bytes[15];
}

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::testing::readThrowawayConfiguration();
  g_io = std::make_shared<tarvo::TarvoIoService>("fuzz");
  g_io->start(2);
  g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  check(g_listener >= 0);
  check(::bind(g_listener, reinterpret_cast<sockaddr*>(&address), length) == 0);
  check(::listen(g_listener, 4) == 0);
  check(::getsockname(g_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  g_port = ntohs(address.sin_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pattern = data[0];
  const std::uint8_t* stream = data + 1;
  const std::size_t streamSize = size - 1;

  tarvo::PacketConnectionTCP connection(g_io->ioService());
  const boost::asio::ip::tcp::endpoint gateway(boost::asio::ip::address_v4::loopback(), g_port);
  auto connected = std::make_shared<std::promise<error_code>>();
  std::future<error_code> connectDone = connected->get_future();
  connection.asyncConnect(gateway,
                          [connected](const error_code& error) { connected->set_value(error); });
  const int peer = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
  check(peer >= 0);
  check(connectDone.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  check(!connectDone.get());
  // The whole input fits the socket buffers, so it can be written before anything is read.
  check(writeAll(peer, stream, streamSize));
  ::shutdown(peer, SHUT_WR);

  std::vector<std::uint8_t> buffer(65535);
  std::size_t consumed = 0;
  error_code failure;
  for (std::size_t i = 0; i <= streamSize / 16 + 2 && !failure; ++i) {
    const std::size_t capacity = kSizes[(pattern >> (2 * (i % 4))) & 3];
    const Completion done = waitFor([&](auto handler) {
      connection.asyncRecvPacket(buffer.data(), capacity, std::move(handler));
    });
    if (!done.error) {
      // The next whole packet of the stream, with the length its header gives.
      check(done.count >= 16 && done.count <= capacity);
      check(consumed + done.count <= streamSize);
      check(lengthAt(stream + consumed) == done.count);
      check(std::memcmp(buffer.data(), stream + consumed, done.count) == 0);
      consumed += done.count;
      continue;
    }
    if (done.error == tarvo::makeTarvoErrorCode(tarvo::tarvoerr::buffer_too_small)) {
      // Refused, not lost: a buffer of the packet's size takes it next.
      check(streamSize - consumed >= 16);
      const std::size_t length = lengthAt(stream + consumed);
      check(length > capacity);
      const Completion again = waitFor([&](auto handler) {
        connection.asyncRecvPacket(buffer.data(), buffer.size(), std::move(handler));
      });
      if (!again.error) {
        check(again.count == length);
        check(std::memcmp(buffer.data(), stream + consumed, length) == 0);
        consumed += length;
        continue;
      }
      failure = again.error;
    } else {
      failure = done.error;
    }
  }
  if (failure) {
    const std::size_t left = streamSize - consumed;
    if (failure == tarvo::makeTarvoErrorCode(tarvo::tarvoerr::invalid_header)) {
      check(left >= 16 && lengthAt(stream + consumed) < 16);
    } else {
      // The stream ended inside a packet (or between packets).
      check(failure == boost::asio::error::eof);
      check(left < 16 || lengthAt(stream + consumed) > left);
    }
    // Every later receive completes too, with the same error.
    for (int n = 0; n < 2; ++n) {
      const Completion later = waitFor([&](auto handler) {
        connection.asyncRecvPacket(buffer.data(), buffer.size(), std::move(handler));
      });
      check(later.error == failure);
    }
  } else {
    // The loop's bound is above the number of packets the stream can hold.
    check(false);
  }
  connection.close();
  ::close(peer);
  return 0;
}
