// The result record of a connect: what the transport needs to build the framing of a new
// connection (connection id, protocol byte, the peer's capabilities, the relay candidates,
// the direct endpoint, the crypto helper). Filled by the connect steps on their threads while
// the requester waits; read by the requester afterwards. No lock.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "base/nsi.h"
#include "comm/packet/payloadcapability.h"

namespace tarvo {

class CryptoHelper;
class FallbackConnection;
class Framing;
class StatisticsMessageClient;

class ConnectionData {
 public:
  // The result of a connect.
  enum connect_t : int { FAILURE = 0, UDT = 1, TCP = 2, UDP = 3 };
  using FallbackSet = std::set<std::shared_ptr<FallbackConnection>,
                               std::owner_less<std::shared_ptr<FallbackConnection>>>;

  explicit ConnectionData(std::shared_ptr<CryptoHelper> crypto = nullptr);
  virtual ~ConnectionData();
  ConnectionData(const ConnectionData&) = delete;
  ConnectionData& operator=(const ConnectionData&) = delete;

  // Stored when the handshake has ended: the id, the protocol byte and a copy of the peer's
  // capabilities.
  void setConnectInfo(const Nsi& nsi, std::uint8_t protocol, const PeerCapability& capability);
  void setCrypto(std::shared_ptr<CryptoHelper> crypto) { crypto_ = std::move(crypto); }

  // The framing over the relay candidates, named after the Nsi and `text`; empty when none
  // could be made (logged).
  virtual std::shared_ptr<Framing> createFraming(const std::string& text);

  // "(cp.sp.ext) PROTO=p FB=0|1 DIRECT=0|1 CRYPTO=0|1 NULLCRYPTO=0|1".
  virtual void print(std::ostream& out) const;
  std::string toString() const;
  // "FAILURE", "UDT", "TCP", "UDP"; any other value as its decimal number.
  static std::string connectName(int connect);

  // What the framing is built from: the connection's CryptoHelper, a copy of its relay
  // candidates (may be empty) and its statistics client (may be empty).
  const std::shared_ptr<CryptoHelper>& getCryptoHelper() const { return crypto_; }
  FallbackSet getFallbackConnections() const { return fallbacks_; }
  const std::shared_ptr<StatisticsMessageClient>& getStatisticsClient() const {
    return statistics_;
  }
  // Adds a relay candidate; an empty pointer is ignored.
  void addFallbackConnection(std::shared_ptr<FallbackConnection> connection) {
    if (connection) fallbacks_.insert(std::move(connection));
  }
  const Nsi& nsi() const { return nsi_; }
  std::uint8_t protocol() const { return protocol_; }
  const PeerCapability& peerCapability() const { return capability_; }
  const boost::asio::ip::udp::endpoint& directEndpoint() const { return direct_; }
  void setDirectEndpoint(const boost::asio::ip::udp::endpoint& endpoint) { direct_ = endpoint; }
  void setStatisticsClient(std::shared_ptr<StatisticsMessageClient> client) {
    statistics_ = std::move(client);
  }

 private:
  FallbackSet fallbacks_;
  std::shared_ptr<CryptoHelper> crypto_;
  Nsi nsi_{};
  std::uint8_t protocol_ = 0;
  PeerCapability capability_;
  boost::asio::ip::udp::endpoint direct_{boost::asio::ip::address_v4::any(), 0};
  std::shared_ptr<StatisticsMessageClient> statistics_;
};

std::ostream& operator<<(std::ostream& out, const ConnectionData& data);

}  // namespace tarvo
