// Addressing payloads: EP (0x39, one UDP endpoint), GW (0x38, a relay gateway's endpoint with a
// connection number and gateway connection id) and GWWS (0x49, a web-socket gateway's URL with
// the same two values). All IPv4 on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "comm/packet/payload.h"
#include "util/gateway_connection_id.h"

namespace tarvo {

class PayloadEP : public Payload {
 public:
  // Type 0x39, optional, length 10.
  explicit PayloadEP(const UdpEndpoint& endpoint);
  // Address (4) and port (2) from the body window.
  explicit PayloadEP(IBuffer& window);

  bool encode(OBuffer& out) const override;
  bool udpEndpoint(UdpEndpoint& endpoint) const override;
  bool endpoint(Endpoint& endpoint) const override;
  void print(std::ostream& out) const override;

 protected:
  bool encodeBody(OBuffer& out) const;
  bool decoded_ = false;
  UdpEndpoint endpoint_;
};

class PayloadGW : public PayloadEP {
 public:
  // Type 0x38, not optional: the gateway's endpoint, the connection number and the id (an
  // empty id is left out).
  PayloadGW(const UdpEndpoint& endpoint, std::uint32_t nsi, GatewayConnectionId id);
  // EP body, nsi (4), then a 20-byte gateway connection id when 20 bytes remain.
  explicit PayloadGW(IBuffer& window);

  bool encode(OBuffer& out) const override;
  bool gateway(UdpEndpoint& endpoint, std::uint32_t* nsi, GatewayConnectionId* id) const override;
  void print(std::ostream& out) const override;

 private:
  std::uint32_t nsi_ = 0;
  GatewayConnectionId id_;
};

class PayloadGWWS : public Payload {
 public:
  // Type 0x49, not optional; never sent when the whole payload exceeds its 16-bit length.
  PayloadGWWS(std::string url, std::uint32_t nsi, GatewayConnectionId id);
  // URL (16-bit length and bytes), nsi (4), gateway connection id (20).
  explicit PayloadGWWS(IBuffer& window);

  bool encode(OBuffer& out) const override;
  void print(std::ostream& out) const override;
  // The URL; nsi and id when wanted (null skips them).
  const std::string& url(std::uint32_t* nsi = nullptr, GatewayConnectionId* id = nullptr) const;

 private:
  std::string url_;
  std::uint32_t nsi_ = 0;
  GatewayConnectionId id_;
};

}  // namespace tarvo
