/*
 * Runs a blocking UDP receive loop on one thread and hands each datagram to the first handler with
 * a matching prefix. Starting binds the socket before the thread exists; stopping sets a flag,
 * wakes the receive, joins the thread and only then closes the socket. Handlers answer through the
 * same socket, and a mutex keeps sends from different threads and the shutdown apart.
 */
#include "device/fake_device.h"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

namespace tarvo::testing {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

struct FakeDevice::Io {
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context context;
  udp::socket socket{context};
  std::mutex sendMutex;
};

FakeDevice::FakeDevice(std::uint16_t port, std::string bindAddress)
    : io_(std::make_unique<Io>()), bindAddress_(std::move(bindAddress)), requestedPort_(port) {}

FakeDevice::~FakeDevice() { stop(); }

bool FakeDevice::start() {
  if (thread_.joinable()) return true;
  error_code error;
  const asio::ip::address address = asio::ip::make_address(bindAddress_, error);
  if (error) {
    lastError_ = "bad address " + bindAddress_;
    return false;
  }
  const udp::endpoint local(address, requestedPort_);
  io_->socket.open(local.protocol(), error);
  // Each step runs only if the one before succeeded, so the error kept is the first one. Address
  // reuse has to be set before the bind to affect it.
  if (!error) io_->socket.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) io_->socket.set_option(asio::socket_base::broadcast(true), error);
  if (!error) io_->socket.bind(local, error);
  if (error) {
    lastError_ = error.message();
    io_->socket.close(error);
    return false;
  }
  // Read back because a requested port of 0 lets the system choose. It is stored before the thread
  // starts, so handlers see the real port.
  port_ = io_->socket.local_endpoint(error).port();
  thread_ = std::thread([this] { receiveLoop(); });
  return true;
}

void FakeDevice::stop() {
  if (!thread_.joinable()) return;
  error_code ignored;
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(io_->sendMutex);
    // Wakes the blocking receive (Linux does so for UDP sockets too); the thread then sees
    // the flag and ends.
    io_->socket.shutdown(asio::socket_base::shutdown_both, ignored);
  }
  thread_.join();
  io_->socket.close(ignored);
}

void FakeDevice::addHandler(Bytes prefix, Handler handler) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  handlers_.emplace_back(std::move(prefix), std::move(handler));
}

bool FakeDevice::sendTo(const Endpoint& to, const Bytes& datagram) {
  std::lock_guard<std::mutex> lock(io_->sendMutex);
  error_code error;
  io_->socket.send_to(asio::buffer(datagram), to, 0, error);
  return !error;
}

void FakeDevice::receiveLoop() {
  // Larger than any UDP payload, so no datagram is cut short.
  Bytes buffer(65536);
  for (;;) {
    udp::endpoint sender;
    error_code error;
    const std::size_t size = io_->socket.receive_from(asio::buffer(buffer), sender, 0, error);
    if (stopping_ || error) return;
    ++received_;
    const Bytes datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    // Copied out so that the handler runs without the lock and may itself register handlers.
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(handlersMutex_);
      for (const auto& [prefix, candidate] : handlers_) {
        if (datagram.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), datagram.begin())) {
          handler = candidate;
          break;
        }
      }
    }
    if (handler) {
      handler(*this, datagram, sender);
    } else {
      ++unhandled_;
    }
  }
}

}  // namespace tarvo::testing
