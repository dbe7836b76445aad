// The state machine of the client's two-round handshake with a base station (CP_REQ_SP, then
// CP_CONN_SP). It owns no timers and sends nothing: the connect automaton asks it for each
// round's request, sends and retransmits it, feeds every received handshake packet to
// `analyse`, and reads what the context learned once it is CONNECTED_TO_SP.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "base/peer_version.h"
#include "comm/handshake/facadecontextconnect.h"
#include "util/micro_info.h"

namespace tarvo {

class FacadeImpl;
struct SyslogConfig;

class FacadeContextCP_SP : public FacadeContextConnect {
 public:
  FacadeContextCP_SP(std::uint32_t clientPart, std::uint8_t proposedVersion,
                     bool useDefaultConfig = false);
  ~FacadeContextCP_SP() override;

  // The CP_REQ_SP request for the device (server peer id kind and text), or null.
  std::shared_ptr<FacadeImpl> createRequest(std::uint8_t kind, const std::string& id);
  // The response facade for a received, header-decoded packet, or null when it is refused.
  std::shared_ptr<FacadeImpl> analyse(const std::shared_ptr<Packet>& packet);
  // The CP_CONN_SP request after the accepted CP_REQ_SP response, or null.
  std::shared_ptr<FacadeImpl> factorySender(const std::shared_ptr<Facade>& response);
  void fail() override;
  void print(std::ostream& out) const override;

  // The base station's identity as its accepted CP_REQ_SP answer gave it (the VERSION payload's
  // peer kind CP/SP/CO/GW/UD and version); none while the kind is 0. A peer that names itself
  // speaks the newer connection protocol. Prints as "SP-1.4.2".
  bool hasPeerId() const { return peerVersion_.kind != 0; }
  const PeerVersion& peerId() const { return peerVersion_; }
  // The device information of the answers' DESCR payloads (description type = key; the first
  // of a type is kept); empty before the CP_REQ_SP answer.
  MicroInfo microInfo() const;
  // Whether the connection may carry its data unencrypted when the device allows it (capability
  // bit 2); copied from the connection request before the handshake starts. False by default.
  bool cryptoMayBeDisabled() const { return cryptoMayBeDisabled_; }
  void setCryptoMayBeDisabled(bool allowed) { cryptoMayBeDisabled_ = allowed; }
  // Clears capability bit `bit` (0..31) of the peer's record for this connection, such as bit 4
  // (Udp) when direct connections are switched off; a later answer cannot set it again.
  void disablePeerCapability(int bit);

 private:
  void enterState(int state, std::shared_ptr<Facade> facade);
  void enterError();
  void learnFromRequireResponse(const Packet& packet);
  void learnFromConnectResponse(const Packet& packet);

  void applyDisabledCapabilities();

  bool cryptoMayBeDisabled_ = false;
  std::uint32_t disabledCapabilities_ = 0;
};

// The log setting a base station's syslog settings may apply: settings that switch a level or
// module on are capped at debug, so no remote setting can make the log write packet contents
// or decrypted data (those lines are at trace and the verbose and user levels).
std::string boundedRemoteLogSetting(const std::string& setting);
// Applies a base station's syslog settings through the syslog adapter, with the log setting
// bounded as above.
void applyRemoteSyslogConfig(SyslogConfig config);

}  // namespace tarvo
