// What one handshake with a base station knows and learns: the connection id, the sequence
// numbers, the agreed protocol version, the base station's end, the crypto context whose keys
// the handshake sets up, the request waiting for its answer and the retransmission counter.
//
// No lock: the connect automaton runs every operation from its message handling, one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "base/endpoint.h"
#include "base/nsi.h"
#include "base/peer_version.h"
#include "comm/handshake/retransmission.h"

namespace tarvo {

class CryptoContext;
class Facade;
class IpxInfo;
class PeerCapability;

// The context's null-crypto flag: its handshake codes were chosen for null crypto.
bool isNullCryptoHandshake(const CryptoContext& crypto);

class FacadeContext {
 public:
  using UdpEndpoint = boost::asio::ip::udp::endpoint;
  using AuthMap = std::map<std::string, std::string>;

  // Answers of checkVersion.
  enum VersionCheck {
    VERSION_OK = 0,
    VERSION_CHANGED = 1,
    VERSION_UNSUPPORTED = 2,
    VERSION_CONFLICT = 3
  };

  // `useDefaultConfig` makes every configuration read answer the item's default.
  FacadeContext(const Nsi& nsi, std::uint32_t doublings, bool useDefaultConfig = false);
  virtual ~FacadeContext();
  FacadeContext(const FacadeContext&) = delete;
  FacadeContext& operator=(const FacadeContext&) = delete;

  virtual void setOtherEnd(const IpxInfo& info);
  virtual bool peerCapability(PeerCapability& capability) const;
  virtual void markFbU() {}
  virtual void markClU() {}
  virtual void fail() {}
  virtual void print(std::ostream& out) const = 0;

  const std::shared_ptr<CryptoContext>& crypto() const { return crypto_; }
  bool isCurrentFacade(const std::shared_ptr<Facade>& facade) const {
    return facade && facade == currentFacade_;
  }
  void setErrorCause(int cause) { errorCause_ = cause; }
  int errorCause() const { return errorCause_; }
  // Checks the version byte of a received handshake packet (VersionCheck); a conflict is
  // recorded as error cause 1.
  int checkVersion(std::uint8_t v);
  // The context dump with a header line and the state's name.
  void print(std::ostream& out, const std::string& header, const std::string& stateName) const;

  // The NOTIFY code a refusal for `cause` is sent as.
  static std::uint32_t notifyCodeForCause(int cause);
  // The responder version this side supports: the configured one, or 2 when it is 0.
  std::uint8_t supportedResponderVersion() const;
  // The initiator version this side supports: the configured one, or 2 when it is 0.
  std::uint8_t supportedInitiatorVersion() const;

  Retransmission& retransmission() { return retransmission_; }
  const Retransmission& retransmission() const { return retransmission_; }
  const PeerVersion& peerVersion() const { return peerVersion_; }
  void setPeerVersion(const PeerVersion& version) { peerVersion_ = version; }
  const Nsi& nsi() const { return nsi_; }
  std::uint8_t version() const { return version_; }
  void setVersion(std::uint8_t v) { version_ = v; }
  std::uint8_t proposedVersion() const { return proposedVersion_; }
  void setProposedVersion(std::uint8_t v) { proposedVersion_ = v; }
  std::uint16_t seqI() const { return seqI_; }
  std::uint16_t seqR() const { return seqR_; }
  const Endpoint& peer() const { return peer_; }
  const std::shared_ptr<Facade>& currentFacade() const { return currentFacade_; }
  const UdpEndpoint& gateway() const { return gateway_; }
  const std::string& websocketGatewayUrl() const { return websocketGatewayUrl_; }
  const UdpEndpoint& epEndpoint() const { return epEndpoint_; }
  const AuthMap& basestationAuth() const { return basestationAuth_; }
  void setBasestationAuth(const AuthMap& auth) { basestationAuth_ = auth; }
  bool useDefaultConfig() const { return useDefaultConfig_; }

 protected:
  Retransmission retransmission_;
  PeerVersion peerVersion_;
  Nsi nsi_;
  std::uint8_t version_ = 0;
  std::uint8_t proposedVersion_ = 0;
  std::uint16_t seqI_ = 0;
  std::uint16_t seqR_ = 0;
  Endpoint peer_;
  std::shared_ptr<Facade> currentFacade_;
  int errorCause_ = 0;
  std::shared_ptr<CryptoContext> crypto_;
  UdpEndpoint gateway_{boost::asio::ip::address_v4::any(), 0};
  std::string websocketGatewayUrl_;
  UdpEndpoint epEndpoint_{boost::asio::ip::address_v4::any(), 0};
  AuthMap basestationAuth_;
  bool useDefaultConfig_ = false;
};

}  // namespace tarvo
