/*
 * Checks how a received datagram becomes a message: which ones are accepted, which automaton the
 * message is addressed to, and that the message keeps its own copy of the bytes. datagram() writes
 * a 16-byte header, an optional 8-byte extension and a payload, and the tests hand the result to
 * the factory together with sender(). A table drives the accept and reject decisions, and separate
 * tests cover a reused buffer, missing input and the target of an abort message.
 */
#include "app/clientpeer/clientpeer_facade_message_factory.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "app/clientpeer/clientpeer_messages.h"
#include "base/endpoint.h"
#include "comm/packet/packet.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low `bytes` bytes of the value, most significant first: put(out, 41, 4) appends 00
// 00 00 29.
void put(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A datagram with the header fields given and `extra` payload bytes; the length field is the
// datagram's size unless `lengthField` is given.
Bytes datagram(std::uint8_t type, std::uint32_t cp, std::uint32_t sp, bool extension,
               std::size_t extra, int lengthField = -1) {
  Bytes out;
  put(out, cp, 4);
  put(out, sp, 4);
  out.push_back(type);
  out.push_back(2);                        // version
  out.push_back(0);                        // rBits
  out.push_back(extension ? 0x81 : 0x01);  // response, maybe with the Nsi extension
  put(out, 7, 2);                          // sequence
  // With the extension and 4 payload bytes this is 16 + 8 + 4 = 28, so the table's length fields
  // of 40 and 24 miss the real size on either side.
  const std::size_t size = 16 + (extension ? 8 : 0) + extra;
  put(out, lengthField >= 0 ? static_cast<std::uint64_t>(lengthField) : size, 2);
  if (extension) put(out, 0x0102030405060708ull, 8);
  for (std::size_t i = 0; i < extra; ++i) out.push_back(static_cast<std::uint8_t>(0xa0 + i));
  return out;
}

Endpoint sender() {
  return Endpoint(endpoint::UdpAddress(boost::asio::ip::make_address("127.0.0.1"), 5566));
}

TEST(ClientPeerFacadeMessageFactory, Table) {
  enum Kind { NONE, REQ, CONN, LOCAL };
  // The first three rows fix the lower bound on the total size: 16 + 7 = 23 bytes is refused,
  // while 24 is enough whether the last 8 are extension or payload. The DATA, SP_ATTACH and type
  // 200 rows are long enough and carry a correct length, so only their type can refuse them. The
  // target's number is the datagram's cp, not its sp.
  const struct {
    const char* name;
    Bytes bytes;
    Kind kind;
    AutomataId target;
  } cases[] = {
      {"23 bytes", datagram(PacketType::CP_REQ_SP, 41, 9, false, 7), NONE, {}},
      {"24 bytes, extension", datagram(PacketType::CP_REQ_SP, 41, 9, true, 0), REQ, {'c', 41, 0}},
      {"24 bytes, payload", datagram(PacketType::CP_REQ_SP, 42, 9, false, 8), REQ, {'c', 42, 0}},
      {"CP_CONN_SP", datagram(PacketType::CP_CONN_SP, 41, 9, true, 12), CONN, {'c', 41, 0}},
      {"U_CONNECT", datagram(PacketType::U_CONNECT, 77, 3, false, 20), LOCAL, {'m', 77, 0}},
      {"DATA", datagram(PacketType::DATA, 41, 9, false, 40), NONE, {}},
      {"SP_ATTACH", datagram(PacketType::SP_ATTACH, 41, 9, true, 4), NONE, {}},
      {"unknown type", datagram(200, 41, 9, false, 10), NONE, {}},
      {"length field too big", datagram(PacketType::CP_REQ_SP, 41, 9, true, 4, 40), NONE, {}},
      {"length field too small", datagram(PacketType::CP_REQ_SP, 41, 9, true, 4, 24), NONE, {}},
  };
  ClientPeerFacadeMessageFactory factory;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<Message> message =
        factory.create(c.bytes.data(), c.bytes.size(), sender());
    if (c.kind == NONE) {
      EXPECT_FALSE(message);
      continue;
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(message->automataId(), c.target);
    EXPECT_EQ(message->zinkAId(), AutomataId());
    switch (c.kind) {
      case REQ:
      case CONN: {
        auto* packetMessage = dynamic_cast<PacketMessage*>(message.get());
        ASSERT_NE(packetMessage, nullptr);
        // Comparing both casts with the kind checks each way: a REQ row must be a CpReqSpResponse
        // and must not be a CpConnSpResponse.
        EXPECT_EQ(dynamic_cast<CpReqSpResponse*>(message.get()) != nullptr, c.kind == REQ);
        EXPECT_EQ(dynamic_cast<CpConnSpResponse*>(message.get()) != nullptr, c.kind == CONN);
        ASSERT_TRUE(packetMessage->packet());
        EXPECT_EQ(packetMessage->packet()->state(), Packet::DECODED);
        EXPECT_EQ(packetMessage->packet()->nsiCP(), c.target.value1);
        EXPECT_EQ(packetMessage->packet()->peer().udpEndpoint(), sender().udpEndpoint());
        break;
      }
      case LOCAL: {
        auto* local = dynamic_cast<LocalMicroConnectPacket*>(message.get());
        ASSERT_NE(local, nullptr);
        // The local message keeps the whole datagram, header included, not just the payload.
        EXPECT_EQ(local->bytes(), c.bytes);
        break;
      }
      default:
        break;
    }
  }
}

TEST(ClientPeerFacadeMessageFactory, MessageOwnsItsBytes) {
  ClientPeerFacadeMessageFactory factory;
  Bytes bytes = datagram(PacketType::U_CONNECT, 5, 6, true, 10);
  const Bytes original = bytes;
  auto message = factory.create(bytes.data(), bytes.size(), sender());
  std::fill(bytes.begin(), bytes.end(), 0xff);  // the channel reuses its buffer
  auto* local = dynamic_cast<LocalMicroConnectPacket*>(message.get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->bytes(), original);

  Bytes response = datagram(PacketType::CP_CONN_SP, 5, 6, true, 10);
  auto conn = factory.create(response.data(), response.size(), sender());
  // A packet that still read its cp from this buffer would now give 0 instead of 5.
  std::fill(response.begin(), response.end(), 0);
  auto* packetMessage = dynamic_cast<PacketMessage*>(conn.get());
  ASSERT_NE(packetMessage, nullptr);
  EXPECT_EQ(packetMessage->packet()->nsiCP(), 5u);
  EXPECT_EQ(packetMessage->packet()->type(), PacketType::CP_CONN_SP);
}

TEST(ClientPeerFacadeMessageFactory, NullOrEmptyInput) {
  ClientPeerFacadeMessageFactory factory;
  // The size of 100 is plausible, so only the null pointer can cause the refusal; below, the
  // pointer is valid and only the size is 0.
  EXPECT_FALSE(factory.create(nullptr, 100, sender()));
  const Bytes bytes = datagram(PacketType::CP_REQ_SP, 1, 1, true, 0);
  EXPECT_FALSE(factory.create(bytes.data(), 0, sender()));
}

TEST(ClientPeerMessages, AbortCarriesItsTarget) {
  CpAbortConnect abort(AutomataId(ClientPeerAutomataType::CONNECT_BASE, 12, 0));
  EXPECT_EQ(abort.automataId(), AutomataId('n', 12, 0));
  EXPECT_EQ(abort.zinkAId(), AutomataId());
}

}  // namespace
}  // namespace tarvo
