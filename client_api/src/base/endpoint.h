// Endpoints: the other side of a message. A TCP address, a UDP address with the UDP channel it
// arrived on, or a web-socket connection with its channel. `Endpoint` is a value type that owns
// a polymorphic body, so the three kinds travel through the same fields; copies never share a
// body. Channel and connection references are weak: once the channel or connection is gone the
// queries answer empty references. Not thread-safe: one thread uses one Endpoint at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/endpoint_reference.h"

namespace tarvo {

namespace endpoint {

using UdpAddress = boost::asio::ip::udp::endpoint;
using TcpAddress = boost::asio::ip::tcp::endpoint;

// The body of an Endpoint.
class Base {
 public:
  virtual ~Base() = default;
  virtual UdpAddress udpEndpoint() const = 0;
  virtual TcpAddress tcpEndpoint() const = 0;
  virtual std::uint64_t reserved64() const { return 0; }
  virtual std::shared_ptr<EndpointConnection> websocketConnection() const { return {}; }
  // The port in host order; 0 for a web socket.
  virtual std::uint16_t port() const = 0;
  // Address and port as Boost.Asio writes them ("1.2.3.4:5", "[::1]:5"); empty for a web socket.
  virtual std::string toString() const = 0;
  virtual std::shared_ptr<EndpointChannel> networkChannel() const { return {}; }
  // Same kind (exact type) and the same address, or the same objects for a web socket.
  virtual bool equals(const Base& /*other*/) const { return false; }
  virtual std::unique_ptr<Base> clone() const = 0;
  // Replaces the address and port of a UDP body; the other kinds ignore it.
  virtual void setUdpEndpoint(const UdpAddress& /*address*/) {}
  virtual void print(std::ostream& out) const = 0;

 protected:
  Base() = default;
  Base(const Base&) = default;
  Base& operator=(const Base&) = default;
};

class Tcp final : public Base {
 public:
  explicit Tcp(const TcpAddress& address) : address_(address) {}
  UdpAddress udpEndpoint() const override;
  TcpAddress tcpEndpoint() const override { return address_; }
  std::uint16_t port() const override { return address_.port(); }
  std::string toString() const override;
  bool equals(const Base& other) const override;
  std::unique_ptr<Base> clone() const override;
  void print(std::ostream& out) const override;

 private:
  TcpAddress address_;
};

class Udp final : public Base {
 public:
  explicit Udp(const UdpAddress& address, std::weak_ptr<EndpointChannel> channel = {})
      : address_(address), channel_(std::move(channel)) {}
  UdpAddress udpEndpoint() const override { return address_; }
  TcpAddress tcpEndpoint() const override;
  std::uint16_t port() const override { return address_.port(); }
  std::string toString() const override;
  std::shared_ptr<EndpointChannel> networkChannel() const override { return channel_.lock(); }
  // The channel takes no part.
  bool equals(const Base& other) const override;
  // The copy shares the channel reference.
  std::unique_ptr<Base> clone() const override;
  void setUdpEndpoint(const UdpAddress& address) override { address_ = address; }
  void print(std::ostream& out) const override;

 private:
  UdpAddress address_;
  std::weak_ptr<EndpointChannel> channel_;
};

class Websocket final : public Base {
 public:
  Websocket(std::weak_ptr<EndpointConnection> connection, std::weak_ptr<EndpointChannel> channel)
      : connection_(std::move(connection)), channel_(std::move(channel)) {}
  // Both answer IPv4 0.0.0.0 port 0.
  UdpAddress udpEndpoint() const override { return UdpAddress(); }
  TcpAddress tcpEndpoint() const override { return TcpAddress(); }
  std::shared_ptr<EndpointConnection> websocketConnection() const override;
  std::uint16_t port() const override { return 0; }
  std::string toString() const override { return std::string(); }
  std::shared_ptr<EndpointChannel> networkChannel() const override { return channel_.lock(); }
  // Equal when both connection references and both channel references lead to the same
  // objects; two expired references count as the same.
  bool equals(const Base& other) const override;
  std::unique_ptr<Base> clone() const override;
  void print(std::ostream& out) const override;
  const char* label() const { return ""; }

 private:
  std::weak_ptr<EndpointConnection> connection_;
  std::weak_ptr<EndpointChannel> channel_;
};

}  // namespace endpoint

class Endpoint {
 public:
  // An empty endpoint.
  Endpoint() = default;
  Endpoint(const Endpoint& other);
  Endpoint(Endpoint&& other) noexcept = default;
  Endpoint(const endpoint::TcpAddress& address);
  Endpoint(const endpoint::UdpAddress& address);
  // A UDP address seen through a channel (the UDP channel makes every sender this way).
  Endpoint(const endpoint::UdpAddress& address, std::weak_ptr<EndpointChannel> channel);
  Endpoint(std::weak_ptr<EndpointConnection> connection, std::weak_ptr<EndpointChannel> channel);
  virtual ~Endpoint() = default;

  // Keeps this body when it equals other's (so a UDP endpoint keeps its own channel reference
  // for the same address and port); otherwise takes a copy of other's body, or becomes empty.
  Endpoint& operator=(const Endpoint& other);
  // The same rule, taking other's body instead of copying it.
  Endpoint& operator=(Endpoint&& other) noexcept;

  // IPv4 0.0.0.0 port 0 when empty.
  endpoint::UdpAddress udpEndpoint() const;
  endpoint::TcpAddress tcpEndpoint() const;
  // Empty references when empty or gone. The owners' layers turn them back into their types
  // (`networkChannelOf`, the web-socket channel's send).
  std::shared_ptr<EndpointConnection> websocketConnection() const;
  std::shared_ptr<EndpointChannel> networkChannel() const;

  // Replaces the address and port of a UDP endpoint in place, keeping its channel reference
  // (no allocation); other kinds and an empty endpoint stay as they are.
  void setUdpEndpoint(const endpoint::UdpAddress& address) {
    if (body_) body_->setUdpEndpoint(address);
  }
  bool empty() const { return !body_; }
  // The body, null when empty.
  const endpoint::Base* body() const { return body_.get(); }

  // Two empty endpoints are equal; otherwise the bodies' equals.
  friend bool operator==(const Endpoint& a, const Endpoint& b);
  friend bool operator!=(const Endpoint& a, const Endpoint& b) { return !(a == b); }

 private:
  std::unique_ptr<endpoint::Base> body_;
};

// The body's print text ("Udp:1.2.3.4:5570"); nothing for an empty endpoint.
std::ostream& operator<<(std::ostream& out, const Endpoint& value);

}  // namespace tarvo
