// Packet trace: one log line per protocol packet sent or received over UDP or a relayed TCP
// connection. Nothing is decoded unless the PROTOCOL module has level trace, so a packet pays
// one level test; with level trffc the whole packet is printed too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarvo {

class Endpoint;
class Packet;

// True when packet lines are written (PROTOCOL at trace or finer): callers compute costly
// arguments of the calls below only then.
bool packetTraceEnabled();

void logReceivedPacket(std::uint16_t localPort, const Endpoint& sender,
                       const std::shared_ptr<Packet>& packet);
void logReceivedDatagram(std::uint16_t localPort, const Endpoint& sender, const std::uint8_t* bytes,
                         std::size_t size);
void logReceivedTcpPacket(const Endpoint& first, const Endpoint& second, const std::uint8_t* bytes,
                          std::size_t size);
// `notice`: logged at info when the module has info but not trace.
void logSentPacket(std::uint16_t localPort, const Endpoint& receiver,
                   const std::shared_ptr<Packet>& packet, bool notice = false);
void logSentDatagram(std::uint16_t localPort, const Endpoint& receiver, const std::uint8_t* bytes,
                     std::size_t size);
void logSentTcpPacket(const Endpoint& first, const Endpoint& second, const std::uint8_t* bytes,
                      std::size_t size);

}  // namespace tarvo
