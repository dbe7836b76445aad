// The segment header on the wire: golden bytes of the handshake and of the reset answer,
// refused headers, names.
#include <gtest/gtest.h>

#include "scripted_stream.h"
#include "support/hex.h"
#include "util/buffer.h"

namespace tarvo::test {
namespace {

// The header bytes with both ids blanked (they come from process-wide counters).
std::string withoutIds(const std::vector<std::uint8_t>& window) {
  std::vector<std::uint8_t> copy = window;
  for (std::size_t i = 2; i < 6 && i < copy.size(); ++i) copy[i] = 0;
  return toHex(copy);
}

TEST(StreamWindowFormat, HandshakeWithDefaultsHasTheKnownBytes) {
  StreamHarness::Options options;
  options.capture = true;
  StreamHarness h(options);
  h.open();
  ASSERT_TRUE(h.runUntil([&] { return h.a().t.state == wOPEN && h.b().t.state == wOPEN; }, 100));

  ASSERT_GE(h.a().sent.size(), 2u);
  ASSERT_GE(h.b().sent.size(), 1u);
  const StreamSegment& syn = h.a().sent[0];
  const StreamSegment& synAck = h.b().sent[0];
  const StreamSegment& ack = h.a().sent[1];

  EXPECT_EQ(withoutIds(syn.window), toHex(hex("80 01 0000 0000 0000000A 00000000"
                                              "0003 0578 03E8 0578 03E8 000C 03E8")));
  EXPECT_EQ(syn.window.size(), 28u);
  EXPECT_EQ(syn.header().idSP, 0);
  EXPECT_EQ(syn.header().idCP, h.a().t.idCP);

  EXPECT_EQ(withoutIds(synAck.window), toHex(hex("90 01 0000 0000 0000001E 0000000B"
                                                 "0003 0578 03E8 0578 03E8 000C 03E8")));
  EXPECT_EQ(synAck.header().idCP, h.a().t.idCP);
  EXPECT_EQ(synAck.header().idSP, h.b().t.idSP);
  EXPECT_NE(synAck.header().idSP, 0);

  EXPECT_EQ(withoutIds(ack.window), toHex(hex("10 01 0000 0000 0000000B 0000001E 03E8")));
  EXPECT_TRUE(ack.data.empty());
  EXPECT_EQ(ack.sack.count, 0u);
  // Both sides now hold each other's ids.
  EXPECT_EQ(h.a().t.idSP, h.b().t.idSP);
  EXPECT_EQ(h.b().t.idCP, h.a().t.idCP);
}

TEST(StreamWindowFormat, ResetReplyAnswersSequenceAndAcknowledgement) {
  stream_window_header received;
  ASSERT_TRUE(tarvo_stream_tcb_read_window(hex("10 01 1234 5678 0000000B 0000001E 03E8").data(), 16,
                                           received));
  const stream_window_header reply = tarvo_stream_tcb_make_reset_reply(received);
  std::uint8_t out[32];
  OBuffer buffer(out, sizeof out);
  ASSERT_TRUE(tarvo_stream_tcb_encode_header(reply, buffer));
  EXPECT_EQ(toHex(out, buffer.used()), toHex(hex("20 01 1234 5678 0000001E 0000000C")));

  // The version of the received header is echoed, whatever it was.
  received.version = 7;
  EXPECT_EQ(tarvo_stream_tcb_make_reset_reply(received).version, 7);
}

TEST(StreamWindowFormat, RefusedAndAcceptedHeaders) {
  struct Case {
    const char* name;
    const char* bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"13 bytes", "10 01 0001 0002 0000000B 0000001E", false},
      {"ACK of 14 bytes", "10 01 0001 0002 0000000B 0000001E", false},
      {"ACK of 16 bytes", "10 01 0001 0002 0000000B 0000001E 03E8", true},
      {"SYN of 27 bytes", "80 01 0001 0000 0000000A 00000000 0003 0578 03E8 0578 03E8 000C 03",
       false},
      {"SYN of 28 bytes", "80 01 0001 0000 0000000A 00000000 0003 0578 03E8 0578 03E8 000C 03E8",
       true},
      {"type 0", "00 01 0001 0002 0000000B 0000001E 03E8", false},
      {"FIN|ACK of 14 bytes", "50 01 0001 0002 0000000B 0000001E", true},
      {"RST of 14 bytes", "20 01 0001 0002 0000000B 0000001E", true},
      {"unknown type of 14 bytes", "40 09 0001 0002 0000000B 0000001E", true},
      {"SYN|ACK of 20 bytes", "90 01 0001 0002 0000001E 0000000B 0003 0578 03E8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = hex(c.bytes);
    if (std::string(c.name) == "13 bytes") bytes.pop_back();
    stream_window_header h;
    EXPECT_EQ(tarvo_stream_tcb_read_window(bytes.data(), bytes.size(), h), c.accepted);
  }
}

TEST(StreamWindowFormat, OptionsAreReadFieldByField) {
  stream_window_header h;
  const Bytes syn = hex("80 05 0102 0304 0000000A 00000000 0002 0100 0200 0300 0400 0005 0006");
  ASSERT_TRUE(tarvo_stream_tcb_read_window(syn.data(), syn.size(), h));
  EXPECT_EQ(h.version, 5);
  EXPECT_EQ(h.idCP, 0x0102);
  EXPECT_EQ(h.idSP, 0x0304);
  EXPECT_EQ(h.options.WSRF, 0);
  EXPECT_EQ(h.options.SACK, 1);
  EXPECT_EQ(h.options.recvPacketSize, 0x100);
  EXPECT_EQ(h.options.recvWinSize, 0x200);
  EXPECT_EQ(h.options.xmitPacketSize, 0x300);
  EXPECT_EQ(h.options.xmitWinSize, 0x400);
  EXPECT_EQ(h.options.maxRetrans, 5);
  EXPECT_EQ(h.options.timeoutMsec, 6);
  // Written back, the header is the same bytes.
  std::uint8_t out[28];
  OBuffer buffer(out, sizeof out);
  ASSERT_TRUE(tarvo_stream_tcb_encode_header(h, buffer));
  EXPECT_EQ(toHex(out, buffer.used()), toHex(syn));
}

TEST(StreamWindowFormat, StateAndTypeNames) {
  const char* const states[] = {"wIDLE",       "wSYN_SENT",   "wSYN_RCVD", "wOPEN",
                                "wFIN_WAIT_1", "wFIN_WAIT_2", "wCLOSING",  "wTIME_WAIT",
                                "wCLOSE_WAIT", "wLAST_ACK",   "wCLOSED",   "wCLOSED_ABORTED"};
  for (int i = 0; i < 12; ++i) EXPECT_STREQ(tarvo_stream_state_name(i), states[i]);
  EXPECT_STREQ(tarvo_stream_state_name(12), "w???");
  EXPECT_STREQ(tarvo_stream_state_name(-1), "w???");

  const std::pair<std::uint8_t, const char*> types[] = {
      {0x10, "ACK"},     {0x20, "RST"}, {0x50, "FIN|ACK"}, {0x80, "SYN"},
      {0x90, "SYN|ACK"}, {0x30, "?"},   {0x00, "?"},
  };
  for (const auto& [type, name] : types) EXPECT_STREQ(tarvo_stream_type_name(type), name);
}

TEST(StreamWindowFormat, IdsSkipZero) {
  // Whatever the counters hold now, 65536 ids in a row never give 0 and cover every other value
  // once.
  std::vector<bool> seen(65536, false);
  for (int i = 0; i < 65535; ++i) {
    const std::uint16_t id = tarvo_stream_tcb_next_cp_id();
    ASSERT_NE(id, 0);
    EXPECT_FALSE(seen[id]) << id;
    seen[id] = true;
  }
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

// The ids as the two hex bytes each that go into a header.
std::string idHex(std::uint16_t id) {
  const std::uint8_t bytes[] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  return toHex(bytes, 2);
}

TEST(StreamWindowFormat, ConversationWithADeviceInFixedBytes) {
  ScriptedStream s;
  s.e().autoRead = false;
  s.harness.open();
  s.tick();
  const std::string cp = idHex(s.t().idCP);
  // The device answers with its SYN|ACK (id 0x0777) and then sends "hi" with a full window.
  ASSERT_TRUE(s.harness.feed(
      0, hex("90 01" + cp + "0777 0000001E 0000000B 0003 0578 03E8 0578 03E8 000C 03E8")));
  ASSERT_EQ(s.t().state, wOPEN);
  ASSERT_TRUE(s.harness.feed(0, hex("10 01" + cp + "0777 0000001E 0000000B 03E8"), bytesOf("hi")));
  // Our segments: SYN, the ACK of the SYN|ACK, the ACK of "hi".
  ASSERT_EQ(s.sent().size(), 3u);
  EXPECT_EQ(toHex(s.sent()[1].window), toHex(hex("10 01" + cp + "0777 0000000B 0000001E 03E8")));
  // "hi" is not read yet: it holds one of the 1000 slots.
  EXPECT_EQ(toHex(s.sent()[2].window), toHex(hex("10 01" + cp + "0777 0000000B 0000001F 03E7")));
  std::uint8_t buffer[8];
  int error = -1;
  ASSERT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 2u);
  EXPECT_EQ(std::string(buffer, buffer + 2), "hi");

  // Our data goes out as sequence 11 with its bytes after the header; the device's FIN|ACK
  // acknowledging it moves us to wCLOSE_WAIT and the next tick acknowledges the FIN.
  int werror = -1;
  const std::vector<std::uint8_t> hello = bytesOf("hello");
  ASSERT_EQ(utarvo_stream_write(&s.t(), hello.data(), hello.size(), &werror), 5u);
  ASSERT_EQ(s.sent().size(), 4u);
  EXPECT_EQ(toHex(s.sent()[3].window), toHex(hex("10 01" + cp + "0777 0000000B 0000001F 03E8")));
  EXPECT_EQ(s.sent()[3].data, hello);
  ASSERT_TRUE(s.harness.feed(0, hex("50 01" + cp + "0777 0000001F 0000000C")));
  EXPECT_EQ(s.t().state, wCLOSE_WAIT);
  s.tick();
  ASSERT_EQ(s.sent().size(), 5u);
  EXPECT_EQ(toHex(s.sent()[4].window), toHex(hex("10 01" + cp + "0777 0000000C 00000020 03E8")));
  // Refused bytes change nothing.
  EXPECT_FALSE(s.harness.feed(0, hex("10 01" + cp + "0777 0000001F 0000000C")));
  EXPECT_EQ(s.sent().size(), 5u);
}

}  // namespace
}  // namespace tarvo::test
