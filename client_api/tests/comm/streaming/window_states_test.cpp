// The window states: every transition of the state table, with the event bits it reports and
// the segments it sends, and the control retransmissions on the clock.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "scripted_stream.h"

namespace tarvo::test {
namespace {

// Brings the engine (as initiator unless noted) into a state; our FIN, when sent, is seq 11.
void reach(ScriptedStream& s, std::int32_t state) {
  // The engine plays the initiator here: its SYN took 10, so its next number is 11, while the
  // scripted peer continues at 30.
  auto open = [&] { s.openActive(); };
  // Closing only requests the end of the stream; the FIN goes out on the following tick, so both
  // calls are needed before an acknowledgement of it can be scripted. ASSERT_EQ leaves only this
  // lambda, so a failure does not stop the case that called it.
  auto finSent = [&] {
    open();
    utarvo_stream_close(&s.t());
    s.tick();
    ASSERT_EQ(s.t().finSent, 11);
  };
  // Later states are built from earlier ones, and the acknowledgement number picks the branch. Our
  // FIN has number 11, so ack 12 covers it and ack 11 does not.
  switch (state) {
    case wIDLE:
      break;
    case wSYN_SENT:
      s.harness.open();
      s.tick();
      break;
    case wSYN_RCVD:
      // The passive path starts with the peer's SYN instead of openActive(). The tick sends the
      // SYN|ACK now, so a table row that starts here does not see it among its own segments.
      s.feed(s.peer(STREAM_TYPE_SYN, kPeerInitiatorSeq, 0));
      s.tick();
      break;
    case wOPEN:
      open();
      break;
    case wFIN_WAIT_1:
      finSent();
      break;
    case wFIN_WAIT_2:
      finSent();
      s.feed(s.peer(STREAM_TYPE_ACK, 30, 12));
      break;
    case wCLOSING:
      finSent();
      // With ack 11 our FIN is still outstanding while the peer's FIN arrives, which gives
      // wCLOSING instead of wTIME_WAIT.
      s.feed(s.peer(STREAM_TYPE_FIN_ACK, 30, 11));
      s.tick();
      break;
    case wTIME_WAIT:
      reach(s, wFIN_WAIT_2);
      // No tick may follow here: the next one ends wTIME_WAIT and moves the stream on to wCLOSED.
      s.feed(s.peer(STREAM_TYPE_FIN_ACK, 30, 12));
      break;
    case wCLOSE_WAIT:
      open();
      // The peer's FIN takes number 30, so segments scripted after it use sequence number 31.
      s.feed(s.peer(STREAM_TYPE_FIN_ACK, 30, 11));
      s.tick();
      break;
    case wLAST_ACK:
      reach(s, wCLOSE_WAIT);
      utarvo_stream_close(&s.t());
      s.tick();
      ASSERT_EQ(s.t().finSent, 11);
      break;
    case wCLOSED:
      reach(s, wLAST_ACK);
      // Sequence 31 follows the peer's FIN and ack 12 covers ours, the last thing wLAST_ACK waits
      // for.
      s.feed(s.peer(STREAM_TYPE_ACK, 31, 12));
      break;
    case wCLOSED_ABORTED:
      open();
      utarvo_stream_abort(&s.t());
      break;
  }
  // Being fatal, this marks the whole test as failed, which the table loop checks before it runs a
  // row. In a nested call it leaves only the inner reach().
  ASSERT_EQ(s.t().state, state) << tarvo_stream_state_name(state);
}

// One row of the state table: bring a fresh stream into `from`, run `act`, then compare the state,
// the closing events and the segments sent.
struct Transition {
  const char* name;
  std::int32_t from;
  std::function<void(ScriptedStream&)> act;
  std::int32_t to;
  std::uint8_t events;  // exactly these closing bits are reported
  // The types in sending order, compared exactly; an empty list means that nothing may be sent.
  // Segments sent while reaching `from` are not included.
  std::vector<std::uint8_t> sent;
};

// The type is passed on as a raw byte, so a row can also feed one without a name of its own, such
// as 0x30.
void segment(ScriptedStream& s, std::uint8_t type, std::uint32_t seq, std::uint32_t ack) {
  s.feed(s.peer(type, seq, ack));
}

// Each row runs on its own stream, so rows do not depend on their order. A row whose action
// includes no tick shows what happens at once; a row with a tick also covers work the engine
// leaves until then.
TEST(StreamWindowStates, StateTable) {
  const std::uint8_t ACK = STREAM_TYPE_ACK;
  const std::uint8_t RST = STREAM_TYPE_RST;
  const std::uint8_t FIN = STREAM_TYPE_FIN_ACK;
  const std::uint8_t SYN = STREAM_TYPE_SYN;
  const std::uint8_t SYNACK = STREAM_TYPE_SYN_ACK;
  const std::uint8_t CLOSED = STREAM_EVENT_CLOSED;
  const std::uint8_t RC = STREAM_EVENT_READ_CLOSED;
  const std::uint8_t WC = STREAM_EVENT_WRITE_CLOSED;
  // The rows capture this by reference or use it directly as their action, so it has to be
  // declared before the table and live as long.
  auto tick = [](ScriptedStream& s) { s.tick(); };

  // Numbers differ with the role. In states reached by an active open the peer's next number is 30
  // and ours is 11. In wSYN_RCVD the peer's SYN took 10, so its next segment is 11, and it
  // acknowledges 30 because our SYN|ACK uses no number. That is why the pair 11, 30 matches there,
  // while 12, 30 and 11, 31 do not.
  const Transition table[] = {
      {"SYN opens passively; the tick answers",
       wIDLE,
       [&](ScriptedStream& s) { segment(s, SYN, 10, 0), tick(s); },
       wSYN_RCVD,
       0,
       {SYNACK}},
      {"other segment in wIDLE",
       wIDLE,
       [&](ScriptedStream& s) { segment(s, ACK, 10, 0); },
       wIDLE,
       0,
       {}},
      {"open; the tick sends the SYN",
       wIDLE,
       [&](ScriptedStream& s) { s.harness.open(), tick(s); },
       wSYN_SENT,
       0,
       {SYN}},
      {"SYN|ACK answers our SYN",
       wSYN_SENT,
       [&](ScriptedStream& s) { segment(s, SYNACK, 30, 11); },
       wOPEN,
       0,
       {ACK}},
      {"ACK while waiting for SYN|ACK",
       wSYN_SENT,
       [&](ScriptedStream& s) { segment(s, ACK, 30, 11); },
       wSYN_SENT,
       0,
       {}},
      {"close before the answer",
       wSYN_SENT,
       [&](ScriptedStream& s) { utarvo_stream_close(&s.t()); },
       wCLOSED,
       CLOSED,
       {}},
      {"matching ACK completes the passive open",
       wSYN_RCVD,
       [&](ScriptedStream& s) { segment(s, ACK, 11, 30); },
       wOPEN,
       0,
       {}},
      {"matching SYN|ACK completes the passive open",
       wSYN_RCVD,
       [&](ScriptedStream& s) { segment(s, SYNACK, 11, 30); },
       wOPEN,
       0,
       {}},
      {"ACK with the wrong sequence number",
       wSYN_RCVD,
       [&](ScriptedStream& s) { segment(s, ACK, 12, 30); },
       wSYN_RCVD,
       0,
       {}},
      {"SYN|ACK with the wrong acknowledgement",
       wSYN_RCVD,
       [&](ScriptedStream& s) { segment(s, SYNACK, 11, 31); },
       wSYN_RCVD,
       0,
       {}},
      {"matching FIN|ACK in wSYN_RCVD",
       wSYN_RCVD,
       [&](ScriptedStream& s) { segment(s, FIN, 11, 30); },
       wCLOSED,
       CLOSED,
       {}},
      {"repeated SYN waits for the control timer",
       wSYN_RCVD,
       [&](ScriptedStream& s) { segment(s, SYN, 10, 0); },
       wSYN_RCVD,
       0,
       {}},
      {"close in wSYN_RCVD",
       wSYN_RCVD,
       [&](ScriptedStream& s) { utarvo_stream_close(&s.t()); },
       wCLOSED,
       CLOSED,
       {}},
      {"close in wIDLE",
       wIDLE,
       [&](ScriptedStream& s) { utarvo_stream_close(&s.t()); },
       wCLOSED,
       CLOSED,
       {}},
      {"peer's FIN in wOPEN; the tick acknowledges it",
       wOPEN,
       [&](ScriptedStream& s) { segment(s, FIN, 30, 11), tick(s); },
       wCLOSE_WAIT,
       RC | WC,
       {ACK}},
      {"close in wOPEN; the tick sends our FIN",
       wOPEN,
       [&](ScriptedStream& s) { utarvo_stream_close(&s.t()), tick(s); },
       wFIN_WAIT_1,
       WC,
       {FIN}},
      {"SYN in wOPEN is not handled",
       wOPEN,
       [&](ScriptedStream& s) { segment(s, SYN, 10, 0); },
       wOPEN,
       0,
       {}},
      {"ACK of our FIN",
       wFIN_WAIT_1,
       [&](ScriptedStream& s) { segment(s, ACK, 30, 12); },
       wFIN_WAIT_2,
       0,
       {}},
      {"FIN|ACK acknowledging our FIN",
       wFIN_WAIT_1,
       [&](ScriptedStream& s) { segment(s, FIN, 30, 12); },
       wTIME_WAIT,
       RC,
       {}},
      {"FIN|ACK not acknowledging our FIN",
       wFIN_WAIT_1,
       [&](ScriptedStream& s) { segment(s, FIN, 30, 11); },
       wCLOSING,
       RC,
       {}},
      {"peer's FIN in wFIN_WAIT_2; the tick closes and acknowledges",
       wFIN_WAIT_2,
       [&](ScriptedStream& s) { segment(s, FIN, 30, 12), tick(s); },
       wCLOSED,
       RC | CLOSED,
       {ACK}},
      {"ACK of our FIN in wCLOSING",
       wCLOSING,
       [&](ScriptedStream& s) { segment(s, ACK, 31, 12); },
       wTIME_WAIT,
       RC,
       {}},
      {"wTIME_WAIT ends at the next tick", wTIME_WAIT, tick, wCLOSED, CLOSED, {ACK}},
      {"close in wCLOSE_WAIT; the tick sends our FIN",
       wCLOSE_WAIT,
       [&](ScriptedStream& s) { utarvo_stream_close(&s.t()), tick(s); },
       wLAST_ACK,
       WC,
       {FIN}},
      {"ACK of our FIN in wLAST_ACK",
       wLAST_ACK,
       [&](ScriptedStream& s) { segment(s, ACK, 31, 12); },
       wCLOSED,
       CLOSED,
       {}},
      {"ACK short of our FIN in wLAST_ACK",
       wLAST_ACK,
       [&](ScriptedStream& s) { segment(s, ACK, 31, 11); },
       wLAST_ACK,
       0,
       {}},
      {"segment to a closed stream is answered with RST",
       wCLOSED,
       [&](ScriptedStream& s) { segment(s, ACK, 31, 12); },
       wCLOSED,
       0,
       {RST}},
      {"RST into wCLOSED aborts, unanswered",
       wCLOSED,
       [&](ScriptedStream& s) { segment(s, RST, 31, 12); },
       wCLOSED_ABORTED,
       CLOSED,
       {}},
      {"RST into wCLOSED_ABORTED",
       wCLOSED_ABORTED,
       [&](ScriptedStream& s) { segment(s, RST, 31, 12); },
       wCLOSED_ABORTED,
       0,
       {}},
      {"any type with bit 0x20 resets",
       wOPEN,
       [&](ScriptedStream& s) { segment(s, 0x30, 31, 12); },
       wCLOSED_ABORTED,
       CLOSED,
       {}},
      {"RST in wSYN_SENT",
       wSYN_SENT,
       [&](ScriptedStream& s) { segment(s, RST, 0, 11); },
       wCLOSED_ABORTED,
       CLOSED,
       {}},
      {"abort sends RST",
       wOPEN,
       [&](ScriptedStream& s) { utarvo_stream_abort(&s.t()); },
       wCLOSED_ABORTED,
       CLOSED,
       {RST}},
      {"abort of a closed stream sends nothing",
       wCLOSED,
       [&](ScriptedStream& s) { utarvo_stream_abort(&s.t()); },
       wCLOSED,
       0,
       {}},
      {"ticks of a closed stream do nothing", wCLOSED_ABORTED, tick, wCLOSED_ABORTED, 0, {}},
  };
  for (const Transition& row : table) {
    SCOPED_TRACE(row.name);
    ScriptedStream s;
    reach(s, row.from);
    // A fatal assertion inside reach() only returns from reach(), so it has to be looked up here.
    // The flag stays set for the rest of the test, hence the return instead of skipping one row.
    if (::testing::Test::HasFatalFailure()) return;
    // Drops the segments and events of the setup, so that only what the action causes is compared.
    s.clearSent();
    s.clearEvents();
    row.act(s);
    // Bits still set in the stream itself are merged with those already collected, so an action
    // that ends without a tick is judged on them too.
    s.e().seenEvents |= s.t().events;
    // Comparing names makes a failure readable; the states used in the table all have distinct
    // names.
    EXPECT_STREQ(tarvo_stream_state_name(s.t().state), tarvo_stream_state_name(row.to));
    // Other event bits are masked out: a row expecting 0 may still report some, but none of these
    // three.
    const std::uint8_t closing =
        STREAM_EVENT_READ_CLOSED | STREAM_EVENT_WRITE_CLOSED | STREAM_EVENT_CLOSED;
    EXPECT_EQ(s.e().seenEvents & closing, row.events);
    EXPECT_EQ(s.sentTypes(), row.sent);
  }
}

TEST(StreamWindowStates, UnusableSegmentIsLoggedAndChangesNothing) {
  ScriptedStream s;
  s.openActive();
  s.clearSent();
  const stream_window_header syn = s.peer(STREAM_TYPE_SYN, 99, 77);
  // A raw image of the whole structure is compared, so even a changed counter, flag or timer would
  // fail the test. It is taken after the header is built, leaving feed() as the only engine call
  // in between.
  alignas(tcb) unsigned char before[sizeof(tcb)];
  std::memcpy(before, &s.t(), sizeof before);
  s.feed(syn);
  // State 3 is wOPEN and type 128 is 0x80, SYN, in decimal. The distinct values 77 and 99 would
  // reveal swapped arguments in the message.
  EXPECT_EQ(
      s.harness.countLog("Stream in state 3 could not handle window of type 128, ack 77, seq 99"),
      1);
  EXPECT_EQ(std::memcmp(before, &s.t(), sizeof before), 0);
  EXPECT_TRUE(s.sent().empty());
}

TEST(StreamWindowStates, FinishingAfterTheFinAcknowledgesIt) {
  // wFIN_WAIT_2 -> wTIME_WAIT -> wCLOSED: the closing tick's ACK covers the peer's FIN.
  ScriptedStream s;
  reach(s, wTIME_WAIT);
  s.clearSent();
  s.tick();
  ASSERT_EQ(s.sent().size(), 1u);
  // The peer's FIN had number 30, so acknowledging it means naming 31.
  EXPECT_EQ(s.sent()[0].header().ack, 31u);
  EXPECT_EQ(s.t().state, wCLOSED);
}

TEST(StreamWindowStates, FinWaitsForOutstandingData) {
  ScriptedStream s;
  s.openActive();
  int error = 0;
  // Numbers count segments, not bytes: these 100 bytes fit in one packet and use only number 11,
  // so ack 12 below covers them all and the FIN gets 12.
  const std::vector<std::uint8_t> data(100, 0x5A);
  ASSERT_EQ(utarvo_stream_write(&s.t(), data.data(), data.size(), &error), 100u);
  utarvo_stream_close(&s.t());
  s.clearSent();
  s.tick();
  s.advance(100);
  s.tick();
  EXPECT_EQ(s.t().finSent, 0);
  // Data segments have type ACK as well, so a resend of the data is allowed here; a FIN|ACK is
  // not.
  EXPECT_TRUE(s.sentTypes().empty() || s.sentTypes() == std::vector<std::uint8_t>{STREAM_TYPE_ACK});
  // The acknowledgement of the data lets the FIN go at once, with the next sequence number.
  s.clearSent();
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 12));
  s.tick();
  ASSERT_EQ(s.sentTypes(), std::vector<std::uint8_t>{STREAM_TYPE_FIN_ACK});
  EXPECT_EQ(s.sent()[0].header().seq, 12u);
}

TEST(StreamWindowStates, UnansweredSynIsSentThirteenTimesThenGivenUp) {
  ScriptedStream s;
  s.harness.open();
  const std::uint64_t start = s.harness.now();
  // With the default limit of 12 retransmissions the last SYN leaves at 12000 ms. The remaining 8
  // seconds would expose a fourteenth.
  s.harness.runFor(20000);
  std::vector<std::uint64_t> times;
  for (const StreamSegment& seg : s.sent()) {
    EXPECT_EQ(seg.header().type, STREAM_TYPE_SYN);
    times.push_back(seg.sentAt - start);
  }
  ASSERT_EQ(times.size(), 13u);
  // The interval is constant, without backoff: 0, 1000, 2000 and so on up to 12000 ms.
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], 1000 * i);
  EXPECT_GE(s.harness.countLog("retransCount > tcb->cfg.maxRetrans, releasing the stream"), 1);
  bool atError = false;
  // countLog() was asked only about the text, so the level, 2 for an error, is checked on the
  // stored lines.
  for (const auto& line : s.harness.logLines) {
    if (line.second.find("releasing the stream") != std::string::npos) {
      atError = atError || line.first == 2;
    }
  }
  EXPECT_TRUE(atError);
  // Giving up on the SYN leaves the state as it was, unlike running out of FIN retransmissions,
  // which ends in wCLOSED.
  EXPECT_EQ(s.t().state, wSYN_SENT);
}

TEST(StreamWindowStates, SynAckIsResentUntilExhaustedWhileUnmatched) {
  ScriptedStream s;
  s.feed(s.peer(STREAM_TYPE_SYN, kPeerInitiatorSeq, 0));
  // Stops between two expiries, after some resends, so the count of 13 below also shows that the
  // ignored segment does not restart the counting.
  s.harness.runFor(4500);
  s.feed(s.peer(STREAM_TYPE_SYN_ACK, 12, 30));  // not recvNext: ignored
  s.harness.runFor(20000);
  int synAcks = 0;
  for (const StreamSegment& seg : s.sent()) {
    EXPECT_EQ(seg.header().type, STREAM_TYPE_SYN_ACK);
    EXPECT_EQ(seg.header().seq, 30u);
    EXPECT_EQ(seg.header().ack, 11u);
    ++synAcks;
  }
  EXPECT_EQ(synAcks, 13);
  EXPECT_EQ(s.t().state, wSYN_RCVD);
}

TEST(StreamWindowStates, FailedControlSendsAreRetried) {
  ScriptedStream s;
  // The harness now turns down what the engine sends, so the SYN due at the tick does not get out.
  s.e().refuseSends = true;
  s.harness.open();
  s.tick();
  EXPECT_EQ(s.t().retransCount, 0);  // not counted
  s.e().refuseSends = false;
  // The retry waits for a full control timeout of 1000 ms, just as after a successful send.
  s.advance(1000);
  s.tick();
  EXPECT_EQ(s.t().retransCount, 1);
  EXPECT_EQ(s.sent().size(), 1u);

  // A refused FIN restores the numbers and goes at the next expiry.
  ScriptedStream f;
  f.openActive();
  utarvo_stream_close(&f.t());
  f.e().refuseSends = true;
  f.tick();
  EXPECT_EQ(f.t().finSent, 0);
  // The FIN had claimed number 11. Unless it is given back, the retry would go out as 12 and leave
  // a gap the peer could never acknowledge across.
  EXPECT_EQ(f.t().xmitSeq, 11u);
  EXPECT_EQ(f.t().xmitFirst, 11u);
  f.e().refuseSends = false;
  f.clearSent();
  f.advance(1000);
  f.tick();
  EXPECT_EQ(f.sentTypes(), std::vector<std::uint8_t>{STREAM_TYPE_FIN_ACK});
  EXPECT_EQ(f.t().finSent, 11);
}

TEST(StreamWindowStates, FinRetransmissionsEndInClosed) {
  ScriptedStream s;
  s.openActive();
  utarvo_stream_close(&s.t());
  s.clearSent();
  // The peer never answers. The first FIN and 12 retransmissions, one second apart, are over well
  // before 30 seconds.
  s.harness.runFor(30000);
  EXPECT_EQ(s.t().state, wCLOSED);
  int fins = 0;
  for (const StreamSegment& seg : s.sent()) {
    if (seg.header().type == STREAM_TYPE_FIN_ACK) {
      // A retransmitted FIN keeps its number; a new one for each attempt would fail here.
      EXPECT_EQ(seg.header().seq, 11u);
      ++fins;
    }
  }
  EXPECT_EQ(fins, 13);
}

TEST(StreamWindowStates, OptionMerge) {
  struct Case {
    const char* name;
    stream_config peer;  // the initiator's SYN
    // Seen from the engine, the responder, so the directions are crossed: what the initiator
    // transmits is what we receive.
    stream_config expected;
  };
  // The arguments follow the order of the options on the wire, except that the two flags come
  // last.
  auto cfg = [](std::uint16_t rp, std::uint16_t rw, std::uint16_t xp, std::uint16_t xw,
                std::uint16_t mr, std::uint16_t to, std::uint8_t wsrf, std::uint8_t sack) {
    stream_config c;
    c.recvPacketSize = rp;
    c.recvWinSize = rw;
    c.xmitPacketSize = xp;
    c.xmitWinSize = xw;
    c.maxRetrans = mr;
    c.timeoutMsec = to;
    c.WSRF = wsrf;
    c.SACK = sack;
    return c;
  };
  // In the third case the peer receives packets of 500 in 8 slots and sends 600 in 16. Ours are
  // 1400 and 1000, so the smaller values win crosswise: we receive 600 in 16 and send 500 in 8.
  // Its limit of 3 retransmissions is taken, but its timeout of 250 leaves ours at 1000. A window
  // of 0 is raised to 1, and a limit of 20 is cut to our 12.
  const Case cases[] = {
      {"same as ours", cfg(1400, 1000, 1400, 1000, 12, 1000, 1, 1),
       cfg(1400, 1000, 1400, 1000, 12, 1000, 1, 1)},
      {"larger window asked gives ours", cfg(1400, 4000, 1400, 4000, 12, 1000, 1, 1),
       cfg(1400, 1000, 1400, 1000, 12, 1000, 1, 1)},
      {"smaller windows and packets are taken", cfg(500, 8, 600, 16, 3, 250, 1, 1),
       cfg(600, 16, 500, 8, 3, 1000, 1, 1)},
      {"zero slots give one", cfg(1400, 0, 1400, 0, 12, 1000, 1, 1),
       cfg(1400, 1, 1400, 1, 12, 1000, 1, 1)},
      {"flags come from the initiator", cfg(1400, 1000, 1400, 1000, 20, 1000, 0, 1),
       cfg(1400, 1000, 1400, 1000, 12, 1000, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    s.peerOptions = c.peer;
    s.feed(s.peer(STREAM_TYPE_SYN, kPeerInitiatorSeq, 0));
    // The merge happens while the SYN is handled, so the result can be read before the tick sends
    // the answer.
    const stream_config& got = s.t().cfg;
    EXPECT_EQ(got.recvPacketSize, c.expected.recvPacketSize);
    EXPECT_EQ(got.recvWinSize, c.expected.recvWinSize);
    EXPECT_EQ(got.xmitPacketSize, c.expected.xmitPacketSize);
    EXPECT_EQ(got.xmitWinSize, c.expected.xmitWinSize);
    EXPECT_EQ(got.maxRetrans, c.expected.maxRetrans);
    EXPECT_EQ(got.timeoutMsec, c.expected.timeoutMsec);
    EXPECT_EQ(got.WSRF, c.expected.WSRF);
    EXPECT_EQ(got.SACK, c.expected.SACK);
    // The SYN|ACK echoes the merged values.
    s.tick();
    ASSERT_EQ(s.sent().size(), 1u);
    // The answer carries the values from our side, not crossed back: its recvWinSize is our own
    // receive window.
    const stream_config echoed = s.sent()[0].header().options;
    EXPECT_EQ(echoed.WSRF, c.expected.WSRF);
    EXPECT_EQ(echoed.SACK, c.expected.SACK);
    EXPECT_EQ(echoed.recvWinSize, c.expected.recvWinSize);
    EXPECT_EQ(echoed.xmitPacketSize, c.expected.xmitPacketSize);
  }
}

TEST(StreamWindowStates, SequenceNumbersOfBothSides) {
  StreamHarness::Options options;
  options.capture = true;
  StreamHarness h(options);
  h.a().outgoing = bytesOf("from initiator");
  h.b().outgoing = bytesOf("from responder");
  h.open();
  ASSERT_TRUE(
      h.runUntil([&] { return h.a().received.size() == 14 && h.b().received.size() == 14; }, 5000));
  // Skips handshake segments and bare acknowledgements. The result 0 for no data at all matches
  // neither expected number.
  auto firstData = [](const std::vector<StreamSegment>& sent) {
    for (const StreamSegment& s : sent) {
      if (!s.data.empty()) return s.header().seq;
    }
    return 0u;
  };
  // The SYN consumed 10, so the initiator's data starts at 11; the responder's data reuses the
  // number of its SYN|ACK.
  EXPECT_EQ(firstData(h.a().sent), 11u);
  EXPECT_EQ(firstData(h.b().sent), 30u);
  EXPECT_EQ(h.b().sent[0].header().seq, 30u);  // the SYN|ACK does not consume 30
}

}  // namespace
}  // namespace tarvo::test
