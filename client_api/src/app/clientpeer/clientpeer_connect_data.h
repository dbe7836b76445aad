// The client peer's connect result: the generic connection data plus the kind of connection
// reached (local, relayed only, direct), the LAN connection or the direct UDP transceiver,
// the device information, the failure reason and the connect-id handle shared with the
// pending request. Written by the connect steps while the requester waits; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "app/clientpeer/clientpeer_connect_data_fwd.h"
#include "comm/framing/connection_data.h"
#include "util/micro_info.h"

namespace tarvo {

class ClientPeer;
class TransceiverUDP;
class UTarvoConnection;

class ClientPeerConnectData : public ConnectionData,
                              public std::enable_shared_from_this<ClientPeerConnectData> {
 public:
  // Connect states.
  enum State : int { U_NONE = 0, U_LOCAL = 1, U_REMOTE = 2, U_DIRECT = 3 };

  // `handle` is the request's connect-id handle (the root draws the id into it); may be empty.
  explicit ClientPeerConnectData(std::shared_ptr<ConnectHandle> handle);
  ~ClientPeerConnectData() override;

  // Stores the crypto-may-be-disabled flag, then runs the peer's blocking connect for this
  // data (`ClientPeer::connectTo`) and returns its ConnectionData::connect_t. FAILURE (logged)
  // without a peer, or when this data is not owned by a shared pointer.
  std::int32_t connectTo(const std::shared_ptr<ClientPeer>& peer, const std::string& host,
                         bool cryptoMayBeDisabled);

  // After a local connect: keeps the LAN connection, state U_LOCAL.
  void setMicroConnection(std::shared_ptr<UTarvoConnection> connection);
  // After a remote connect: with a transceiver U_DIRECT (kept), without one U_REMOTE.
  void setRemoteResult(std::shared_ptr<TransceiverUDP> transceiver);
  void setMicroInfo(const MicroInfo& info) { microInfo_ = info; }

  // By state: U_NONE the relay only; U_LOCAL the micro framing over the held LAN connection;
  // U_REMOTE / U_DIRECT UDP first (the direct transceiver, if any) with the relay second.
  // Takes the transceiver and the LAN connection out, so a second call gets less or nothing.
  // Empty (logged) without a LAN connection in U_LOCAL and for an unknown state.
  std::shared_ptr<Framing> createFraming(const std::string& text) override;

  // The generic print, then ",U_NONE" (or the state's text), ",uCon:0|1", ",reason:n",
  // ",'description'" and the device information.
  void print(std::ostream& out) const override;
  // ",U_NONE", ",U_LOCAL", ",U_REMOTE", " U_DIRECT"; ",U_??" for any other value.
  static const char* stateText(int state);

  // Takes the direct transceiver out (empty afterwards): a framing is made once.
  std::shared_ptr<TransceiverUDP> takeDirectTransceiver();
  // Takes the LAN connection out (empty afterwards).
  std::shared_ptr<UTarvoConnection> takeMicroConnection();

  int state() const { return state_; }
  void setState(int state) { state_ = state; }
  const std::string& description() const { return description_; }
  void setDescription(std::string text) { description_ = std::move(text); }
  std::int32_t reason() const { return reason_; }
  void setReason(std::int32_t reason) { reason_ = reason; }
  const MicroInfo& microInfo() const { return microInfo_; }
  const std::shared_ptr<ConnectHandle>& handle() const { return handle_; }
  bool hasMicroConnection() const { return static_cast<bool>(microConnection_); }
  const std::shared_ptr<TransceiverUDP>& directTransceiver() const { return direct_; }
  bool cryptoMayBeDisabled() const { return cryptoMayBeDisabled_; }
  void setCryptoMayBeDisabled(bool value) { cryptoMayBeDisabled_ = value; }

 private:
  std::string description_;
  std::shared_ptr<TransceiverUDP> direct_;
  int state_ = U_NONE;
  std::shared_ptr<ConnectHandle> handle_;
  std::int32_t reason_ = -1;
  MicroInfo microInfo_;
  std::shared_ptr<UTarvoConnection> microConnection_;
  bool cryptoMayBeDisabled_ = false;
};

}  // namespace tarvo
