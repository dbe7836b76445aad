// The UDP channel: the network channel through which an application exchanges datagrams.
//
// It owns one dual-stack UDP socket (IPv6 with V6ONLY off, IPv4 when that cannot be had) on an
// ephemeral port and its own IO service "udpchannel" with one thread. Every datagram received
// becomes a message through the application's message factory and is posted into the automata
// list; the sender is handed on as an Endpoint that refers back to this channel, with
// IPv4-mapped senders shown as plain IPv4. Sends go to any endpoint from any thread.
//
// Life: construct (with std::make_shared) -> initialise (socket open and bound) -> start (IO
// thread, one receive outstanding) -> stop (socket closed to new operations, pending ones
// cancelled, IO thread joined) -> destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "base/endpoint.h"
#include "framework/networkchannel.h"
#include "util/udp_socket.h"

namespace tarvo {
class TarvoIoService;
}

class UDPChannel;

// The one socket of a UDP channel with its receive buffer and receive loop. Held by shared
// pointers: every pending receive and send holds one, so the socket outlives its operations;
// the channel is referenced weakly.
class UDPSocket : public std::enable_shared_from_this<UDPSocket> {
 public:
  using UdpAddress = boost::asio::ip::udp::endpoint;
  static constexpr std::size_t kReceiveBufferSize = 65536;

  // A socket on `ioService`, opened and bound to `port` of the any address; empty (reason
  // UDP_SOCKET_CREATION_ERROR) when that fails. The IO service must outlive the socket.
  static std::shared_ptr<UDPSocket> create(std::int32_t port, tarvo::TarvoIoService& ioService,
                                           const std::weak_ptr<UDPChannel>& channel,
                                           std::int32_t& reason);
  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // Opens, binds and logs the local endpoint and buffer sizes; false with reason 1000003.
  bool open(std::int32_t port, std::int32_t& reason);
  // Starts the receive loop. Once only.
  void run();
  // Hands one datagram to the socket (an IPv4 destination goes to its IPv4-mapped address on
  // an IPv6 socket); the array lives until the send completed. True when started.
  bool send(const UdpAddress& destination, std::shared_ptr<std::uint8_t[]> data,
            std::size_t length);
  // Marks the socket closed and cancels what is pending; the handle stays open until
  // `closeHandle` or until the socket object is destroyed.
  void close();
  // Closes the handle, once nothing runs on the socket any more (its IO service stopped).
  void closeHandle();

  UdpAddress localEndpoint() const { return localEndpoint_; }

 private:
  UDPSocket(boost::asio::io_context& io, const std::weak_ptr<UDPChannel>& channel);
  void startReceive();
  void receiveHandler(const boost::system::error_code& outcome, std::size_t bytes);

  UdpAddress senderEndpoint_;
  // The one receive buffer, reused by every receive.
  std::unique_ptr<std::uint8_t[]> receiveBuffer_;
  // Written by `open` before the socket is shared, read-only afterwards.
  UdpAddress localEndpoint_;
  std::weak_ptr<UDPChannel> channel_;
  tarvo::udp::socket socket_;
  // Holds the socket while its one receive is outstanding, so the completion handler needs
  // only a plain pointer (no allocation per receive).
  std::shared_ptr<UDPSocket> receiveKeepAlive_;
  // The sender as handed to the factory, updated in place for every datagram.
  tarvo::Endpoint sender_;
};

class UDPChannel : public NetworkChannel, public std::enable_shared_from_this<UDPChannel> {
 public:
  using UdpAddress = boost::asio::ip::udp::endpoint;

  // Creates the IO service "udpchannel" (not started); no socket yet.
  UDPChannel(std::shared_ptr<AutomataList> automataList,
             std::shared_ptr<NetworkMessageFactory> messageFactory);
  // Stops (closing the socket, joining the IO thread) and releases socket and IO service.
  ~UDPChannel() override;

  // Opens and binds a socket on an ephemeral port; false with reason 1000003 when it fails.
  // A second call replaces the socket and closes the first.
  bool initialise(std::int32_t& reason) override;
  // Starts the IO thread and the receive loop. True.
  bool start() override;
  // Closes the socket (pending operations complete with operation aborted).
  void join() override;
  // `join`, then stops the IO service and joins its thread. Not from the channel's IO thread.
  void stop() override;
  std::string name() const override { return "UDPChannel"; }

  // False only for IPv4 0.0.0.0 port 0 (empty and web-socket endpoints give that address).
  bool canSendTo(const tarvo::Endpoint& endpoint) override;
  bool sendData(const tarvo::Endpoint& endpoint, const std::uint8_t* data,
                std::int32_t length) override;
  bool sendBuffer(const tarvo::Endpoint& endpoint,
                  const std::shared_ptr<tarvo::Buffer>& buffer) override;
  // Any serialisable message; false (error line) for an empty or unserialisable one.
  bool sendMessage(const tarvo::Endpoint& endpoint,
                   const std::shared_ptr<Message>& message) override;

  // The socket's bound address; 0.0.0.0:0 before `initialise`.
  UdpAddress localEndpoint() const;

  // One received datagram: made a message by the factory and posted; dropped without a line
  // when the factory makes none. Runs on the IO thread; the bytes are reused afterwards.
  void deliver(const std::uint8_t* data, std::size_t length, const tarvo::Endpoint& sender);

 private:
  std::shared_ptr<UDPSocket> currentSocket() const;
  bool sendArray(const tarvo::Endpoint& endpoint, std::shared_ptr<std::uint8_t[]> data,
                 std::size_t length);

  const std::int32_t port_ = 0;
  std::shared_ptr<UDPSocket> socket_;
  mutable std::mutex socketLock_;  // guards socket_
  std::shared_ptr<tarvo::TarvoIoService> ioService_;
};

namespace framework_detail {
// The plain IPv4 address of an IPv4-mapped (::ffff:a.b.c.d) or IPv4-compatible (::a.b.c.d,
// other than :: and ::1) IPv6 sender; any other address unchanged. The port is kept.
boost::asio::ip::udp::endpoint normaliseSender(const boost::asio::ip::udp::endpoint& sender);
}  // namespace framework_detail
