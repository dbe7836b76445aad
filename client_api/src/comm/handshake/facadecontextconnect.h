// The facade context of a connect handshake: adds what the base station tells about the
// device (capabilities, descriptions, endpoints, relay gateway) and the handshake's state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "comm/handshake/facadecontext.h"
#include "comm/packet/payloadcapability.h"
#include "util/gateway_connection_id.h"
#include "util/stun/ipx_info.h"

namespace tarvo {

class Packet;

class FacadeContextConnect : public FacadeContext {
 public:
  // Handshake states.
  enum State {
    IDLE = 0,
    AWAIT_co_CP_REQ_SP_RSP = 1,
    AWAIT_co_CP_CONN_SP_RSP = 2,
    CONNECTED_TO_SP = 3,
    ERROR_CP_SP = 4,
  };

  explicit FacadeContextConnect(const Nsi& nsi, bool useDefaultConfig = false);
  ~FacadeContextConnect() override;

  void setOtherEnd(const IpxInfo& info) override { otherEnd_ = info; }
  bool peerCapability(PeerCapability& capability) const override;
  void markFbU() override;
  void markClU() override;
  virtual const GatewayConnectionId& gatewayConnectionId() const { return gatewayConnectionId_; }
  virtual void setGatewayConnectionId(const GatewayConnectionId& id) { gatewayConnectionId_ = id; }

  // Capability bit 8 (Asy) as the base station reported it; false when never reported.
  bool peerHasAsync() const;
  // Merges the packet's CAPABILITY payload (also inside CRYPTO) into `capability`; true when it
  // was present and readable.
  bool updateCapability(const Packet& packet);
  // "CP_SP::" and the state's name; "CP_SP::unknown(n)" for other numbers.
  static std::string stateName(int state);
  std::string stateName() const { return stateName(state_); }
  void setState(int state, std::shared_ptr<Facade> facade);
  // Sets or clears one capability bit (marked known), for a local policy such as no direct UDP.
  void setCapabilityBit(int n, bool value) { capability_.set(n, value); }

  const PeerCapability& capability() const { return capability_; }
  std::uint8_t async() const { return async_; }
  const std::map<std::uint8_t, std::string>& microDescriptions() const {
    return microDescriptions_;
  }
  const IpxInfo& thisEnd() const { return thisEnd_; }
  void setThisEnd(const IpxInfo& info) { thisEnd_ = info; }
  const IpxInfo& otherEnd() const { return otherEnd_; }
  std::uint32_t notifyCode() const { return notifyCode_; }
  int connectMode() const { return connectMode_; }
  void setConnectMode(int mode) { connectMode_ = mode; }
  int state() const { return state_; }

 protected:
  PeerCapability capability_{0, 0x3, 0x3};
  std::uint8_t async_ = 0;
  std::map<std::uint8_t, std::string> microDescriptions_;
  IpxInfo thisEnd_;
  IpxInfo otherEnd_;
  std::uint32_t notifyCode_ = 0;
  int connectMode_ = 0;
  GatewayConnectionId gatewayConnectionId_;
  int state_ = IDLE;
};

}  // namespace tarvo
