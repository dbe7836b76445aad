// Messages of the client peer's automata: the base-station responses, the LAN connect packets
// and the abort of one connect. Immutable once built; shared between the channel, the queue
// and the automaton that handles them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/message.h"

namespace tarvo {

class Packet;

// Automata id types of the client peer.
struct ClientPeerAutomataType {
  static constexpr std::uint32_t ROOT = 'C';           // ('C', 0, 0)
  static constexpr std::uint32_t CONNECT_BASE = 'n';   // ('n', connect id, 0)
  static constexpr std::uint32_t CONNECT = 'c';        // ('c', cp part of the Nsi, 0)
  static constexpr std::uint32_t LOCAL_CONNECT = 'm';  // ('m', cp part of the Nsi, 0)
};

// A received, decoded packet for an automaton. (Not the framework's sendable ::PacketMessage.)
class PacketMessage : public Message {
 public:
  PacketMessage(const AutomataId& target, std::shared_ptr<Packet> packet)
      : Message(target, AutomataId()), packet_(std::move(packet)) {}
  ~PacketMessage() override;

  const std::shared_ptr<Packet>& packet() const { return packet_; }

 private:
  std::shared_ptr<Packet> packet_;
};

// A CP_REQ_SP answer of a base station.
class CpReqSpResponse : public PacketMessage {
 public:
  using PacketMessage::PacketMessage;
  ~CpReqSpResponse() override;
};

// A CP_CONN_SP answer of a base station.
class CpConnSpResponse : public PacketMessage {
 public:
  using PacketMessage::PacketMessage;
  ~CpConnSpResponse() override;
};

// A U_CONNECT datagram from a device on the local network, byte for byte.
class LocalMicroConnectPacket : public Message {
 public:
  LocalMicroConnectPacket(const AutomataId& target, std::vector<std::uint8_t> bytes)
      : Message(target, AutomataId()), bytes_(std::move(bytes)) {}
  ~LocalMicroConnectPacket() override;

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Ends one connect request (sent by the root automaton, or for an abort from the API).
class CpAbortConnect : public Message {
 public:
  explicit CpAbortConnect(const AutomataId& target) : Message(target, AutomataId()) {}
  ~CpAbortConnect() override;
};

}  // namespace tarvo
