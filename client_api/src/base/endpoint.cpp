/*
 * Gives Endpoint the behaviour of a plain value although its content is one of several address
 * kinds. An Endpoint owns at most one body, a Tcp, Udp or Websocket object, and hands each
 * question on to it through virtual calls. Copies go through clone and comparisons through equals,
 * so Endpoint itself never needs to know the kind. An Endpoint without a body is a valid empty
 * value, and the functions here that use the body test for that first.
 */
#include "base/endpoint.h"

#include <sstream>

namespace tarvo {

namespace endpoint {

namespace {
// Needs only a stream operator on the type, so the TCP and UDP addresses share it.
template <class Address>
std::string addressText(const Address& address) {
  std::ostringstream out;
  out << address;
  return out.str();
}
}  // namespace

// Carries the same address and port over into the other protocol's type; nothing is opened or
// looked up.
UdpAddress Tcp::udpEndpoint() const { return UdpAddress(address_.address(), address_.port()); }

std::string Tcp::toString() const { return addressText(address_); }

bool Tcp::equals(const Base& other) const {
  // The pointer form of the cast yields null for another kind, so a Tcp never equals a Udp, even
  // with the same address and port.
  const auto* tcp = dynamic_cast<const Tcp*>(&other);
  return tcp != nullptr && tcp->address_ == address_;
}

std::unique_ptr<Base> Tcp::clone() const { return std::make_unique<Tcp>(*this); }

// The prefix tells the kind apart in output, whereas toString gives the bare address.
void Tcp::print(std::ostream& out) const { out << "Tcp:" << address_; }

TcpAddress Udp::tcpEndpoint() const { return TcpAddress(address_.address(), address_.port()); }

std::string Udp::toString() const { return addressText(address_); }

// Only the address decides; a channel given at construction is not compared.
bool Udp::equals(const Base& other) const {
  const auto* udp = dynamic_cast<const Udp*>(&other);
  return udp != nullptr && udp->address_ == address_;
}

std::unique_ptr<Base> Udp::clone() const { return std::make_unique<Udp>(*this); }

void Udp::print(std::ostream& out) const { out << "Udp:" << address_; }

// The connection is held weakly, so an endpoint does not keep it alive. The caller gets a share
// that does, or null once the connection is gone.
std::shared_ptr<EndpointConnection> Websocket::websocketConnection() const {
  return connection_.lock();
}

bool Websocket::equals(const Base& other) const {
  const auto* ws = dynamic_cast<const Websocket*>(&other);
  // Compares the identity of the objects, not addresses. An expired pointer locks to null, so two
  // endpoints whose connection and channel are all gone compare equal.
  return ws != nullptr && ws->connection_.lock() == connection_.lock() &&
         ws->channel_.lock() == channel_.lock();
}

std::unique_ptr<Base> Websocket::clone() const { return std::make_unique<Websocket>(*this); }

void Websocket::print(std::ostream& out) const { out << "websocket: "; }

}  // namespace endpoint

// Clones the body, so the two endpoints share no body object and changing one leaves the other
// alone.
Endpoint::Endpoint(const Endpoint& other) : body_(other.body_ ? other.body_->clone() : nullptr) {}

Endpoint::Endpoint(const endpoint::TcpAddress& address)
    : body_(std::make_unique<endpoint::Tcp>(address)) {}

Endpoint::Endpoint(const endpoint::UdpAddress& address)
    : body_(std::make_unique<endpoint::Udp>(address)) {}

Endpoint::Endpoint(const endpoint::UdpAddress& address, std::weak_ptr<EndpointChannel> channel)
    : body_(std::make_unique<endpoint::Udp>(address, std::move(channel))) {}

Endpoint::Endpoint(std::weak_ptr<EndpointConnection> connection,
                   std::weak_ptr<EndpointChannel> channel)
    : body_(std::make_unique<endpoint::Websocket>(std::move(connection), std::move(channel))) {}

// An equal body stays in place, which saves the allocation of a clone; assigning an empty endpoint
// empties this one.
Endpoint& Endpoint::operator=(const Endpoint& other) {
  if (this == &other) return *this;
  if (!other.body_) {
    body_.reset();
  } else if (!body_ || !body_->equals(*other.body_)) {
    body_ = other.body_->clone();
  }
  return *this;
}

// The source gives up its body only when that differs from the one held here. If both are equal it
// keeps its own, so a moved-from endpoint is not necessarily empty.
Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
  if (this == &other) return *this;
  if (!other.body_) {
    body_.reset();
  } else if (!body_ || !body_->equals(*other.body_)) {
    body_ = std::move(other.body_);
  }
  return *this;
}

// An empty endpoint answers with a default-constructed address instead of failing; the pointer
// getters below answer with null.
endpoint::UdpAddress Endpoint::udpEndpoint() const {
  return body_ ? body_->udpEndpoint() : endpoint::UdpAddress();
}

endpoint::TcpAddress Endpoint::tcpEndpoint() const {
  return body_ ? body_->tcpEndpoint() : endpoint::TcpAddress();
}

std::shared_ptr<EndpointConnection> Endpoint::websocketConnection() const {
  return body_ ? body_->websocketConnection() : nullptr;
}

std::shared_ptr<EndpointChannel> Endpoint::networkChannel() const {
  return body_ ? body_->networkChannel() : nullptr;
}

bool operator==(const Endpoint& a, const Endpoint& b) {
  // Two empty endpoints are equal, an empty and a filled one are not. Past this line both bodies
  // exist and can be dereferenced.
  if (!a.body_ || !b.body_) return !a.body_ && !b.body_;
  return a.body_->equals(*b.body_);
}

// An empty endpoint writes nothing at all, not even a placeholder.
std::ostream& operator<<(std::ostream& out, const Endpoint& value) {
  if (const endpoint::Base* body = value.body()) body->print(out);
  return out;
}

}  // namespace tarvo
