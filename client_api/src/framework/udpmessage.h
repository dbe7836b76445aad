// A message that travels as one datagram: serialisable, with the remote UDP endpoint it is for.
// Its own header so that plain messages do not pull in the socket library's address types.
#pragma once

#include "base/endpoint.h"
#include "framework/message.h"

class UDPMessage : public Message, public SerializableMessage {
 public:
  // The endpoint starts as IPv4 0.0.0.0 port 0.
  UDPMessage(const AutomataId& target, const AutomataId& fallback) : Message(target, fallback) {}

  // An endpoint of UDP kind with the stored address and port (no channel).
  virtual tarvo::Endpoint endpoint() const { return tarvo::Endpoint(endpoint_); }
  // Keeps the UDP address and port of `endpoint`.
  virtual void setEndpoint(const tarvo::Endpoint& endpoint) { endpoint_ = endpoint.udpEndpoint(); }

 private:
  tarvo::endpoint::UdpAddress endpoint_;
};
