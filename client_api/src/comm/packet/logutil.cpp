/*
 * Turns packets and raw datagrams into log lines made of a packet summary and a tail naming the
 * two ends. The public functions test the level first, decode raw bytes only when a line will be
 * written, and pass the result to writeLine(), which picks the level. An arrow to the left marks
 * received traffic, one to the right sent traffic.
 */
#include "comm/packet/logutil.h"

#include <sstream>

#include "base/endpoint.h"
#include "base/log.h"
#include "comm/packet/packet.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {

// The packet of a datagram, decoded for the log only (CRYPTO payloads stay encrypted).
std::shared_ptr<Packet> decodeForLog(const std::uint8_t* bytes, std::size_t size) {
  std::shared_ptr<Packet> packet = Packet::fromBuffer(bytes, size);
  // The result is ignored: a datagram with a bad header is still logged, with the header fields
  // read before the failure.
  packet->readPayloads(nullptr);
  return packet;
}

std::string udpTail(std::uint16_t port, const char* arrow, const Endpoint& other) {
  std::ostringstream tail;
  // For port 5000 a received packet gives ", :5000 <--- " followed by the sender.
  tail << ", :" << port << arrow << other;
  return tail.str();
}

std::string tcpTail(const Endpoint& first, const char* arrow, const Endpoint& second) {
  std::ostringstream tail;
  tail << ", " << first << arrow << second;
  return tail.str();
}

// One record: at trffc with the whole packet printed after the line, else at trace, or at
// info for a notice.
void writeLine(const Packet& packet, const std::string& tail, bool notice) {
  if (TLOG_ENABLED(trffc)) {
    // The test for trffc comes first, so a notice is also written at trffc when that level is on.
    TLOG(trffc) << PacketSummary{packet, false} << tail << '\n' << packet;
  } else if (notice) {
    TLOG(info) << PacketSummary{packet, false} << tail;
  } else {
    TLOG(trace) << PacketSummary{packet, false} << tail;
  }
}

}  // namespace

bool packetTraceEnabled() { return TLOG_ENABLED(trace); }

void logReceivedPacket(std::uint16_t localPort, const Endpoint& sender,
                       const std::shared_ptr<Packet>& packet) {
  if (!TLOG_ENABLED(trace) || !packet) return;
  writeLine(*packet, udpTail(localPort, " <--- ", sender), false);
}

void logReceivedDatagram(std::uint16_t localPort, const Endpoint& sender, const std::uint8_t* bytes,
                         std::size_t size) {
  if (!TLOG_ENABLED(trace)) return;
  writeLine(*decodeForLog(bytes, size), udpTail(localPort, " <--- ", sender), false);
}

// The ends are printed in the order given, so `first` has to be the receiving one for the arrow to
// be right.
void logReceivedTcpPacket(const Endpoint& first, const Endpoint& second, const std::uint8_t* bytes,
                          std::size_t size) {
  if (!TLOG_ENABLED(trace)) return;
  writeLine(*decodeForLog(bytes, size), tcpTail(first, " <--- ", second), false);
}

void logSentPacket(std::uint16_t localPort, const Endpoint& receiver,
                   const std::shared_ptr<Packet>& packet, bool notice) {
  if (!packet) return;
  // A notice passes with info alone; other packets need trace. Leaving here saves building the
  // tail.
  if (!TLOG_ENABLED(trace) && !(notice && TLOG_ENABLED(info))) return;
  writeLine(*packet, udpTail(localPort, " ---> ", receiver), notice);
}

void logSentDatagram(std::uint16_t localPort, const Endpoint& receiver, const std::uint8_t* bytes,
                     std::size_t size) {
  if (!TLOG_ENABLED(trace)) return;
  writeLine(*decodeForLog(bytes, size), udpTail(localPort, " ---> ", receiver), false);
}

void logSentTcpPacket(const Endpoint& first, const Endpoint& second, const std::uint8_t* bytes,
                      std::size_t size) {
  if (!TLOG_ENABLED(trace)) return;
  writeLine(*decodeForLog(bytes, size), tcpTail(first, " ---> ", second), false);
}

}  // namespace tarvo
