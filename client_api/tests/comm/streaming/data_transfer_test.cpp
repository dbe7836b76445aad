// Data transfer against a scripted peer: queuing and the congestion window, retransmission
// marks, fast recovery, the retransmission time-out, storing, reading and acknowledging.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_rate_limit.h"
#include "scripted_stream.h"

namespace tarvo::test {
namespace {

// Byte i is seed + 7 * i modulo 256. As 7 is odd, the sequence repeats only after 256 bytes, and
// another seed gives other contents at the same place.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// Returns how many bytes the stream took, which may be fewer than offered; a partial write still
// has to report OK.
std::size_t write(ScriptedStream& s, const std::vector<std::uint8_t>& data) {
  int error = -1;
  const std::size_t n = utarvo_stream_write(&s.t(), data.data(), data.size(), &error);
  EXPECT_EQ(error, STREAM_ERROR_OK);
  return n;
}

// After the opening our data starts at sequence number 11 and the peer's at 30. The congestion
// window lets four segments of 1400 bytes out, the write queues one more behind them and then
// stops, so 5 * 1400 = 7000 of the 100000 bytes are taken.
TEST(StreamDataTransfer, FirstLargeWriteFillsTheCongestionWindow) {
  ScriptedStream s;
  s.openActive();
  s.clearSent();
  EXPECT_EQ(write(s, pattern(100000)), 7000u);
  EXPECT_EQ(s.dataSeqs(), (std::vector<std::uint32_t>{11, 12, 13, 14}));
  for (const StreamSegment& seg : s.sent()) EXPECT_EQ(seg.data.size(), 1400u);
  // A segment lives in the slot of its sequence number modulo the 1000 slots; this one is queued
  // but not sent.
  EXPECT_EQ(s.t().xmitBuffers[15 % 1000].xstate, B_DATA);
  EXPECT_EQ(s.t().xmitSeq, 16u);
  // Holds the first sequence number not sent yet, 15, rather than the last one that went out, 14.
  EXPECT_EQ(s.t().xmitLastSent, 15u);
  EXPECT_EQ(s.t().flightSize, 4);

  // The first acknowledgement gives credit back: the queued segment goes out.
  s.clearSent();
  s.clearEvents();
  // An acknowledgement names the next number expected, so 12 covers 11 alone and moves xmitFirst,
  // the oldest number still unacknowledged, to 12.
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 12));
  EXPECT_EQ(s.dataSeqs(), (std::vector<std::uint32_t>{15}));
  EXPECT_NE(s.e().seenEvents & STREAM_EVENT_ACKED, 0);
  EXPECT_EQ(s.t().xmitFirst, 12u);
}

TEST(StreamDataTransfer, WriteIsRefusedOutsideOpenStates) {
  ScriptedStream s;
  int error = 0;
  const std::vector<std::uint8_t> data = pattern(10);
  // A write before the opening and one after our own close fail alike: 0 bytes and READ_WRITE.
  EXPECT_EQ(utarvo_stream_write(&s.t(), data.data(), data.size(), &error), 0u);
  EXPECT_EQ(error, STREAM_ERROR_READ_WRITE);
  s.openActive();
  utarvo_stream_close(&s.t());
  EXPECT_EQ(utarvo_stream_write(&s.t(), data.data(), data.size(), &error), 0u);
  EXPECT_EQ(error, STREAM_ERROR_READ_WRITE);
}

TEST(StreamDataTransfer, WriteStopsAtThePeersWindowAndTheSlots) {
  FramingStreamConfig config = testing::defaultStreamConfig();
  // With three slots the write ends before the congestion window of four is used up: 11, 12 and 13
  // occupy every slot.
  config.xmitWinSize = 3;
  ScriptedStream slots(config);
  slots.openActive();
  EXPECT_EQ(write(slots, pattern(100000)), 3u * 1400);

  ScriptedStream window;
  window.peerOptions.recvWinSize = 1000;
  window.openActive();
  // The peer lets us send up to sequence 13 (exclusive) only.
  window.t().advertisedWindow = 13;
  // advertisedWindow is a sequence number, not a count: with 13 as its end only 11 and 12 may be
  // queued, which is 2 * 1400 bytes.
  EXPECT_EQ(write(window, pattern(100000)), 2u * 1400);
}

TEST(StreamDataTransfer, TwoLaterAcknowledgementsMarkAnOlderSegment) {
  ScriptedStream s;
  s.openActive();
  // Four segments sent one millisecond apart.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(write(s, pattern(1400, static_cast<std::uint8_t>(i))), 1400u);
    // A segment counts as later only when its time stamp is greater, so the clock must move
    // between the writes.
    s.advance(1);
  }
  ASSERT_EQ(s.dataSeqs(), (std::vector<std::uint32_t>{11, 12, 13, 14}));
  s.clearSent();
  // A pair is half-open, so {12, 13} acknowledges 12 alone, while ack 11 says that 11 is still
  // missing. One later segment is not enough for a resend; it only raises ackAfter to 1.
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), {}, {{12, 13}});
  EXPECT_EQ(s.t().xmitBuffers[11].ackAfter, 1);
  EXPECT_TRUE(s.dataSeqs().empty());
  // Segment 13 is the second one acknowledged that was sent after 11, so 11 is now taken for lost.
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), {}, {{13, 14}});
  EXPECT_EQ(s.t().fastRetransmits, 1u);
  EXPECT_EQ(s.t().fastRecovery, 1);
  // Resent at once, long before the data timer.
  ASSERT_EQ(s.dataSeqs(), (std::vector<std::uint32_t>{11}));
  EXPECT_EQ(s.t().retransmissions, 1u);
  EXPECT_LT(s.harness.now(), s.t().dataTimer);
  EXPECT_EQ(s.t().xmitBuffers[11].nRetrans, 1);
  // The resend went out in the same call, so no segment is left marked.
  EXPECT_EQ(s.t().retransPending, 0);
}

// Segment 11 is lost, resent on the acknowledgements of 12 and 13, and its resend is lost too.
// Two segments written after the resend are acknowledged: when they left in a later millisecond
// they mark the resend and it goes again at once, with no time-out; when they left within the
// millisecond of the resend, their stamps do not say they were later, so only the data timer
// resends it (on a sub-millisecond link that keeps losses of one burst in one recovery).
TEST(StreamDataTransfer, LostResendIsResentOnLaterAcknowledgementsBeforeTheTimeOut) {
  struct Case {
    const char* name;
    std::uint64_t gapMs;  // from the resend to the two new segments
    bool resentEarly;
  };
  const Case cases[] = {
      {"new segments a millisecond later", 1, true},
      {"new segments in the same millisecond", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    s.openActive();
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(write(s, pattern(1400, static_cast<std::uint8_t>(i))), 1400u);
      s.advance(1);
    }
    // Taken before any acknowledgement arrives; a resend has to come before this moment to count
    // as early.
    const std::uint64_t deadline = s.t().dataTimer;
    s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), {}, {{12, 13}});
    s.clearSent();
    s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), {}, {{12, 14}});
    ASSERT_EQ(s.dataSeqs(), (std::vector<std::uint32_t>{11}));

    s.advance(c.gapMs);
    s.clearSent();
    ASSERT_EQ(write(s, pattern(2 * 1400, 9)), 2u * 1400);
    ASSERT_EQ(s.dataSeqs(), (std::vector<std::uint32_t>{15, 16}));
    s.clearSent();
    // The pair grows by one segment per round: 14 first, then 15, then 16. 14 left before the
    // resend of 11 and does not count against it; 15 and 16 are the two that can mark it, provided
    // their stamps are greater.
    for (std::uint32_t end : {15u, 16u, 17u}) {
      s.advance(1);
      s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), {}, {{12, end}});
    }
    ASSERT_LT(s.harness.now(), deadline);
    EXPECT_EQ(s.dataSeqs(),
              c.resentEarly ? std::vector<std::uint32_t>{11} : std::vector<std::uint32_t>{});
    EXPECT_EQ(s.t().fastRetransmits, c.resentEarly ? 2u : 1u);

    // The resend arrives: everything is acknowledged; the old deadline passes without a time-out.
    if (!c.resentEarly) s.harness.runFor(deadline - s.harness.now());
    EXPECT_EQ(s.t().timeouts, c.resentEarly ? 0u : 1u);
    // Both rows end with two resends of 11: twice by fast retransmission, or once by it and once
    // by the time-out.
    EXPECT_EQ(s.t().retransmissions, 2u);
    s.feed(s.peer(STREAM_TYPE_ACK, 30, 17));
    EXPECT_EQ(s.t().xmitFirst, 17u);
    // Ack 17 covered 11 to 16, so nothing is in flight. Running 5000 ms past the old deadline
    // shows that no time-out or resend follows.
    s.harness.runFor(deadline + 5000 - s.harness.now());
    EXPECT_EQ(s.t().timeouts, c.resentEarly ? 0u : 1u);
    EXPECT_EQ(s.t().retransmissions, 2u);
  }
}

TEST(StreamDataTransfer, TwoPureDuplicateAcknowledgementsStartFastRecovery) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;       // carried by the duplicates
    std::vector<stream_sack_pair> pairs;  // carried by the duplicates
    bool recovers;
  };
  // A duplicate counts only when it carries nothing else. The pair {40, 41} lies past the four
  // segments sent, 11 to 14, so it acknowledges none of them and still keeps the duplicate from
  // counting.
  const Case cases[] = {
      {"pure duplicates", {}, {}, true},
      {"duplicates with data", {1, 2, 3}, {}, false},
      {"duplicates with pairs", {}, {{40, 41}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    s.openActive();
    ASSERT_EQ(write(s, pattern(4 * 1400)), 4u * 1400);
    s.clearSent();
    std::uint32_t peerSeq = 30;
    for (int i = 0; i < 2; ++i) {
      s.feed(s.peer(STREAM_TYPE_ACK, peerSeq, 11), c.data, c.pairs);
      // Data uses up a sequence number, so the second segment needs the next one to be new; a pure
      // acknowledgement repeats its number.
      if (!c.data.empty()) ++peerSeq;
    }
    EXPECT_EQ(s.t().fastRecovery, c.recovers ? 1 : 0);
    EXPECT_EQ(s.t().fastRetransmits, c.recovers ? 1u : 0u);
    // Marked for retransmission; it goes once the congestion window gives credit again.
    EXPECT_EQ(s.t().xmitBuffers[11].retransFlag, c.recovers ? 1 : 0);
    EXPECT_EQ(s.t().retransPending, c.recovers ? 1 : 0);
    if (c.recovers) {
      EXPECT_EQ(s.t().ssThreshold, 2);  // 4 in flight / 2
    }
    // Nothing leaves yet, even in the recovering row: the threshold has dropped to 2 while four
    // segments are still in flight.
    EXPECT_TRUE(s.dataSeqs().empty());
    if (!c.recovers) continue;
    // The pair acknowledges 14, which takes a segment out of flight, and the credit goes to the
    // marked 11.
    s.feed(s.peer(STREAM_TYPE_ACK, peerSeq, 11), {}, {{14, 15}});
    EXPECT_EQ(s.dataSeqs(), (std::vector<std::uint32_t>{11}));
    EXPECT_EQ(s.t().retransPending, 0);
  }
}

TEST(StreamDataTransfer, RetransmissionTimeoutFromSamplesAndTimeouts) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> samples;
    std::uint16_t rto;
  };
  // The time-out is the smoothed time plus four deviations plus 500. The first sample r sets them
  // to r and r / 2: 100 + 4 * 50 + 500 = 800. A second sample of 300 is off by 200: the time grows
  // by 200 / 8 to 125, the deviation by (200 - 50) / 4 to 87 once truncated, which gives 973. A
  // sample of 20000 would give 60500 and is held at 16000.
  const Case cases[] = {
      {"first sample", {100}, 100 + 4 * 50 + 500},
      {"second sample", {100, 300}, 125 + 4 * 87 + 500},
      {"capped", {20000}, 16000},
      {"zero", {0}, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    s.openActive();
    std::uint32_t next = 11;
    for (std::uint64_t r : c.samples) {
      ASSERT_EQ(write(s, pattern(100)), 100u);
      // The time between the write and its acknowledgement is the sample; one segment per round
      // keeps the samples apart.
      s.advance(r);
      s.feed(s.peer(STREAM_TYPE_ACK, 30, ++next));
    }
    EXPECT_EQ(s.t().rto, c.rto);
  }

  // Each time-out multiplies rto by 1.5, up to the bound.
  ScriptedStream s;
  s.openActive();
  ASSERT_EQ(write(s, pattern(100)), 100u);
  s.advance(100);
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 12));
  ASSERT_EQ(s.t().rto, 800);
  ASSERT_EQ(write(s, pattern(100)), 100u);
  std::vector<std::uint16_t> rtos;
  for (int i = 0; i < 8; ++i) {
    // Runs exactly to the timer, so each round sees one time-out: 800 becomes 1200, then 1800.
    // 6075 * 1.5 = 9112.5 is cut to 9112, and 13668 * 1.5 = 20502 is held at 16000.
    s.harness.runFor(s.t().dataTimer - s.harness.now());
    rtos.push_back(s.t().rto);
  }
  EXPECT_EQ(rtos, (std::vector<std::uint16_t>{1200, 1800, 2700, 4050, 6075, 9112, 13668, 16000}));
  EXPECT_EQ(s.t().timeouts, 8u);
  // cwnd holds the credit left, with 0x10000 for one segment, so three segments remain here.
  EXPECT_EQ(s.t().cwnd, 0x40000 - 0x10000);  // reset to four, one resent since
}

TEST(StreamDataTransfer, SegmentReceivedTwiceIsStoredOnce) {
  // Both orders matter: a segment already read has left its slot, so an empty slot alone must not
  // make the copy look new.
  for (bool readBetween : {false, true}) {
    SCOPED_TRACE(readBetween ? "read between the copies" : "unread between the copies");
    ScriptedStream s;
    s.e().autoRead = readBetween;
    s.openActive();
    s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), bytesOf("abc"));
    s.clearSent();
    s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), bytesOf("abc"));
    EXPECT_EQ(s.t().bytesReceived, 3u);
    // The copy only forces a fresh acknowledgement.
    ASSERT_EQ(s.sentTypes(), std::vector<std::uint8_t>{STREAM_TYPE_ACK});
    // 31 again: the copy of 30 does not move the acknowledgement, it only repeats it for a peer
    // that may have missed the first one.
    EXPECT_EQ(s.sent()[0].header().ack, 31u);
    if (!readBetween) {
      std::uint8_t buffer[16];
      int error = -1;
      EXPECT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 3u);
      EXPECT_EQ(std::string(buffer, buffer + 3), "abc");
    } else {
      EXPECT_EQ(s.e().received, bytesOf("abc"));
    }
  }
}

TEST(StreamDataTransfer, ReadingFromAFullWindowAcknowledgesAtOnce) {
  struct Case {
    const char* name;
    std::uint8_t wsrf;
    int filled;  // of four slots
    bool ackAtOnce;
  };
  const Case cases[] = {
      {"full window, WSRF", 1, 4, true},
      {"window not full, WSRF", 1, 3, false},
      {"full window, no WSRF", 0, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramingStreamConfig config = testing::defaultStreamConfig();
    config.recvWinSize = 4;
    ScriptedStream s(config);
    s.peerOptions.WSRF = c.wsrf;
    s.e().autoRead = false;
    s.openActive();
    for (int i = 0; i < c.filled; ++i) {
      s.feed(s.peer(STREAM_TYPE_ACK, 30 + i, 11), bytesOf("segment"));
    }
    // recvTop is the next number expected in order, and it moves on arrival, whether or not the
    // data has been read.
    ASSERT_EQ(s.t().recvTop, 30u + c.filled);
    s.clearSent();
    const std::uint8_t* data = nullptr;
    int error = -1;
    // The read hands out a pointer to the stored segment and leaves it in its slot; taking it with
    // ack_read is what gives the slot back.
    ASSERT_EQ(utarvo_stream_read(&s.t(), &data, &error), 7u);
    ASSERT_TRUE(tarvo_stream_tcb_ack_read(&s.t(), data, 7));
    if (!c.ackAtOnce) {
      // Without WSRF an ACK goes at every tick that sees unread data, so look at WSRF cases only.
      if (c.wsrf != 0) {
        EXPECT_TRUE(s.sent().empty());
      }
      continue;
    }
    // With all four slots taken the peer has no room to send into, so the one slot set free is
    // announced at once. The acknowledgement is 30 + 4 = 34, as reading does not change what has
    // arrived.
    ASSERT_EQ(s.sentTypes(), std::vector<std::uint8_t>{STREAM_TYPE_ACK});
    EXPECT_EQ(s.sent()[0].header().ack, 34u);
    EXPECT_EQ(s.sent()[0].header().window, 1);
  }
}

TEST(StreamDataTransfer, SegmentsOutsideTheWindow) {
  struct Case {
    const char* name;
    std::uint32_t seq;
    bool withData;
    bool forcesAck;
    const char* logged;
  };
  // The "x" fed first takes 30, so 31 is expected and 5030 lies far beyond the window of 1000.
  // Only the old segment with data is answered: its sender may have missed the acknowledgement,
  // while a pure acknowledgement waits for none.
  const Case cases[] = {
      {"far ahead with data", 30 + 5000, true, false, "Bad seq: 5030, expect: [31..1031["},
      {"far ahead without data", 30 + 5000, false, false, "Bad seq: 5030, expect: [31..1032]"},
      {"old with data", 30, true, true, "Data retransmission, seq: 30"},
      {"old without data", 29, false, false, "Data retransmission, seq: 29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The line limits outlast a stream. Without the reset, lines written by earlier rows or tests
    // could use up the allowance and the count of 1 would fail.
    LogRateLimit::resetAll();
    ScriptedStream s;
    s.openActive();
    s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), bytesOf("x"));
    s.clearSent();
    s.harness.logLines.clear();
    s.feed(s.peer(STREAM_TYPE_ACK, c.seq, 11),
           c.withData ? bytesOf("y") : std::vector<std::uint8_t>{});
    EXPECT_EQ(s.harness.countLog(c.logged), 1) << c.logged;
    EXPECT_EQ(s.sent().size(), c.forcesAck ? 1u : 0u);
    // Still the one byte of "x"; the "y" is not counted, neither from the old segment nor from the
    // one far ahead.
    EXPECT_EQ(s.t().bytesReceived, 1u);
  }
}

TEST(StreamDataTransfer, AFloodOfSegmentsOutsideTheWindowWritesFewLines) {
  LogRateLimit::resetAll();
  ScriptedStream s;
  s.openActive();
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), bytesOf("x"));
  s.harness.logLines.clear();
  constexpr int kSegments = 2000;
  // The numbers 5030 to 7029 all lie outside the window, so every segment is a reason for a log
  // line.
  for (int i = 0; i < kSegments; ++i) {
    s.feed(s.peer(STREAM_TYPE_ACK, 30 + 5000 + i, 11), bytesOf("y"));
  }
  const int lines = s.harness.countLog("Bad seq: ");
  EXPECT_GE(lines, 1);
  // A window boundary may fall inside the loop: at most two windows' worth.
  EXPECT_LE(lines, static_cast<int>(2 * LogRateLimit::kDefaultLinesPerSecond));
  EXPECT_EQ(s.t().bytesReceived, 1u);
}

TEST(StreamDataTransfer, ReadStopsAtTheFin) {
  ScriptedStream s;
  s.e().autoRead = false;
  s.openActive();
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), bytesOf("hello "));
  s.feed(s.peer(STREAM_TYPE_ACK, 31, 11), bytesOf("world"));
  s.feed(s.peer(STREAM_TYPE_FIN_ACK, 32, 11));
  ASSERT_EQ(s.t().state, wCLOSE_WAIT);
  std::uint8_t buffer[64];
  int error = -1;
  // One call joins the two segments, 6 + 5 bytes, and stops before the FIN with OK; the end is
  // reported only by a read that finds no data in front of it.
  ASSERT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 11u);
  EXPECT_EQ(error, STREAM_ERROR_OK);
  EXPECT_EQ(std::string(buffer, buffer + 11), "hello world");
  EXPECT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 0u);
  EXPECT_EQ(error, STREAM_ERROR_READ_WRITE);
  // Asking again gives the same answer, so a reader may repeat the call after the end.
  EXPECT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 0u);
  EXPECT_EQ(error, STREAM_ERROR_READ_WRITE);
  // Small buffers take a segment in parts.
  ScriptedStream p;
  p.e().autoRead = false;
  p.openActive();
  p.feed(p.peer(STREAM_TYPE_ACK, 30, 11), bytesOf("abcdef"));
  std::string got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(utarvo_stream_read_into(&p.t(), buffer, 2, &error), 2u);
    got.append(buffer, buffer + 2);
  }
  EXPECT_EQ(got, "abcdef");
  // recvNext counts segments, not bytes: three partial reads of the one segment move it from 30 to
  // 31.
  EXPECT_EQ(p.t().recvNext, 31u);
}

TEST(StreamDataTransfer, ReadArgumentsAndAcknowledgementErrors) {
  ScriptedStream s;
  s.e().autoRead = false;
  s.openActive();
  std::uint8_t buffer[8];
  int error = -1;
  // A null buffer or a size of 0 has an error of its own, so a caller can tell it from the 0 bytes
  // of an ended stream.
  EXPECT_EQ(utarvo_stream_read_into(&s.t(), nullptr, 8, &error), 0u);
  EXPECT_EQ(error, STREAM_ERROR_ARGUMENT);
  EXPECT_EQ(utarvo_stream_read_into(&s.t(), buffer, 0, &error), 0u);
  EXPECT_EQ(error, STREAM_ERROR_ARGUMENT);

  s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), bytesOf("abcd"));
  const std::uint8_t* data = nullptr;
  ASSERT_EQ(utarvo_stream_read(&s.t(), &data, &error), 4u);
  // A refused call changes nothing: after a count that is too large and a pointer to another
  // place, the same segment can still be taken in full.
  EXPECT_FALSE(tarvo_stream_tcb_ack_read(&s.t(), data, 5));      // more than given
  EXPECT_FALSE(tarvo_stream_tcb_ack_read(&s.t(), data + 1, 1));  // from another place
  EXPECT_TRUE(tarvo_stream_tcb_ack_read(&s.t(), data, 4));
  // Nothing is waiting at the next sequence number: nothing can be taken, and no segment is
  // skipped.
  EXPECT_FALSE(tarvo_stream_tcb_ack_read(&s.t(), data, 0));
  EXPECT_EQ(s.t().recvNext, 31u);
  // An aborted stream reads as closed.
  utarvo_stream_abort(&s.t());
  EXPECT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 0u);
  EXPECT_EQ(error, STREAM_ERROR_CLOSED);
}

TEST(StreamDataTransfer, FinAfterAGapIsAcknowledgedOnceTheGapFills) {
  ScriptedStream s;
  s.e().autoRead = false;
  s.openActive();
  s.feed(s.peer(STREAM_TYPE_ACK, 31, 11), bytesOf("second"));
  s.feed(s.peer(STREAM_TYPE_FIN_ACK, 32, 11));
  // The FIN's number is noted as soon as it arrives, but recvNext stays at 30, since nothing can
  // be read across the gap.
  EXPECT_EQ(s.t().finSeq, 32);
  EXPECT_EQ(s.t().recvNext, 30u);
  s.clearSent();
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), bytesOf("first "));
  s.tick();
  // The acknowledgement covers both segments and the FIN.
  ASSERT_FALSE(s.sent().empty());
  // The FIN uses up a number of its own, 32, so 33 is the next one expected.
  EXPECT_EQ(s.sent().back().header().ack, 33u);
  std::uint8_t buffer[64];
  int error = -1;
  ASSERT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 12u);
  EXPECT_EQ(std::string(buffer, buffer + 12), "first second");
  EXPECT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 0u);
  EXPECT_EQ(error, STREAM_ERROR_READ_WRITE);
}

TEST(StreamDataTransfer, DataArrivedBeforeAGracefulCloseStaysReadable) {
  ScriptedStream s;
  s.e().autoRead = false;
  s.openActive();
  // Our FIN takes number 11 and goes out at the tick, which is why the peer acknowledges with 12
  // below.
  utarvo_stream_close(&s.t());
  s.tick();
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 12), bytesOf("late data"));
  s.feed(s.peer(STREAM_TYPE_FIN_ACK, 31, 12));
  s.tick();
  // Both sides have finished and the state is already wCLOSED, yet the stored segment can still be
  // read. Code that stops reading on the state alone would lose these 9 bytes.
  ASSERT_EQ(s.t().state, wCLOSED);
  std::uint8_t buffer[64];
  int error = -1;
  ASSERT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 9u);
  EXPECT_EQ(error, STREAM_ERROR_OK);
  EXPECT_EQ(std::string(buffer, buffer + 9), "late data");
  // The read stepped over the FIN; after it the stream reads as closed.
  EXPECT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 0u);
  EXPECT_EQ(error, STREAM_ERROR_CLOSED);
}

TEST(StreamDataTransfer, SackPairsComeHighestFirstAtMostFour) {
  ScriptedStream s;
  s.e().autoRead = false;
  s.openActive();
  // 30 is missing; five runs above it.
  for (std::uint32_t seq : {31u, 33u, 34u, 36u, 38u, 40u}) {
    // Stored out of order, these form the runs 31, 33 to 34, 36, 38 and 40.
    s.feed(s.peer(STREAM_TYPE_ACK, seq, 11), bytesOf("d"));
  }
  ASSERT_FALSE(s.sent().empty());
  const StreamSegment& last = s.sent().back();
  EXPECT_EQ(last.header().ack, 30u);
  // Of the five runs the lowest, {31, 32}, is left out. Once 30 arrives the plain acknowledgement
  // moves to 32 and covers that run, so the same four pairs are still the right ones.
  ASSERT_EQ(last.sack.count, 4u);
  const std::vector<stream_sack_pair> pairs(last.sack.pairs, last.sack.pairs + 4);
  EXPECT_EQ(pairs, (std::vector<stream_sack_pair>{{40, 41}, {38, 39}, {36, 37}, {33, 35}}));
  // The gap filled, no pairs remain below... and the in-order run is acknowledged.
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), bytesOf("d"));
  EXPECT_EQ(s.sent().back().header().ack, 32u);
  EXPECT_EQ(s.sent().back().sack.count, 4u);
  EXPECT_EQ(s.sent().back().sack.pairs[3], (stream_sack_pair{33, 35}));
}

TEST(StreamDataTransfer, PeerSackPairsAcknowledgeRanges) {
  ScriptedStream s;
  s.openActive();
  ASSERT_EQ(write(s, pattern(4 * 1400)), 4u * 1400);
  s.clearEvents();
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 11), {}, {{13, 15}});
  // The pair frees 13 and 14 out of order. xmitFirst has to wait at 11, as 11 and 12 are still
  // unacknowledged.
  EXPECT_EQ(s.t().xmitBuffers[13].xstate, B_IDLE);
  EXPECT_EQ(s.t().xmitBuffers[14].xstate, B_IDLE);
  EXPECT_EQ(s.t().xmitBuffers[11].xstate, B_SENT);
  EXPECT_EQ(s.t().xmitFirst, 11u);
  EXPECT_NE(s.e().seenEvents & STREAM_EVENT_ACKED, 0);
  // An acknowledgement past what was sent stops there; the segments below still count.
  s.harness.logLines.clear();
  // 40 would also cover 15 to 39, which were never sent. 11 and 12 are acknowledged all the same,
  // and xmitFirst stops at 15.
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 40));
  EXPECT_EQ(s.harness.countLog("trying to ack segment which has not been sent yet"), 1);
  EXPECT_EQ(s.t().xmitFirst, 15u);
}

TEST(StreamDataTransfer, OversizedSegmentIsDroppedButItsAcknowledgementCounts) {
  ScriptedStream s;
  s.openActive();
  ASSERT_EQ(write(s, pattern(100)), 100u);
  // One byte over the packet size of 1400. The header counts although the data is refused: ack 12
  // takes effect, while 30 stays the next number expected and can be sent again.
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 12), pattern(1401));
  EXPECT_EQ(s.t().xmitFirst, 12u);  // our segment acknowledged
  EXPECT_EQ(s.t().bytesReceived, 0u);
  EXPECT_EQ(s.t().recvTop, 30u);
  EXPECT_EQ(s.harness.countLog("exceeds the packet size 1400"), 1);
  // The next segment of the right size is stored as usual.
  s.feed(s.peer(STREAM_TYPE_ACK, 30, 12), pattern(1400));
  EXPECT_EQ(s.t().bytesReceived, 1400u);
}

TEST(StreamDataTransfer, StatisticsHalving) {
  struct Case {
    const char* name;
    stream_stat32 before;
    std::uint32_t value;
    stream_stat32 after;
  };
  // The fields are minimum, maximum, sum and count. When the sum is above 0x80000000 or the count
  // is full, both are halved before the new value is added, which roughly keeps the average:
  // 0x80000002 / 2 + 4 = 0x40000005 with 10 / 2 + 1 = 6, and 100 / 2 + 4 = 54 with 0x7FFFFFFF + 1
  // = 0x80000000.
  const Case cases[] = {
      {"first value", {0, 0, 0, 0}, 5, {5, 5, 5, 1}},
      {"new minimum and maximum", {5, 5, 5, 1}, 9, {5, 9, 14, 2}},
      {"sum past half the range halves", {1, 9, 0x80000002u, 10}, 4, {1, 9, 0x40000005u, 6}},
      {"sum at half the range stays", {1, 9, 0x80000000u, 10}, 4, {1, 9, 0x80000004u, 11}},
      {"full count halves", {1, 9, 100, 0xFFFFFFFFu}, 4, {1, 9, 54, 0x80000000u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream_stat32 s = c.before;
    tarvo_stream_tcb_stat_add(s, c.value);
    EXPECT_EQ(s.min, c.after.min);
    EXPECT_EQ(s.max, c.after.max);
    EXPECT_EQ(s.sum, c.after.sum);
    EXPECT_EQ(s.count, c.after.count);
  }
  stream_stat16 small{0, 0, 0, 0};
  tarvo_stream_tcb_stat_add(small, 7);
  tarvo_stream_tcb_stat_add(small, 3);
  // The first value sets the minimum whatever stood there; otherwise the initial 0 would remain
  // the smallest.
  EXPECT_EQ(small.min, 3);
  EXPECT_EQ(small.max, 7);
  EXPECT_EQ(small.sum, 10u);
}

TEST(StreamDataTransfer, ExtraAcknowledgementsAreLimited) {
  ScriptedStream s;
  s.openActive();
  s.clearSent();
  // A minute without traffic is long enough for the repeats to reach their limit of 12, so the
  // count below is the limit and not the end of the run.
  s.harness.runFor(60000);
  // Nothing to acknowledge: WSRF repeats the last acknowledgement at most maxRetrans times.
  EXPECT_EQ(s.sent().size(), 12u);
  EXPECT_EQ(s.t().extraAckCount, 12);
  for (const StreamSegment& seg : s.sent()) EXPECT_EQ(seg.header().type, STREAM_TYPE_ACK);
  ASSERT_GE(s.sent().size(), 2u);
  EXPECT_GE(s.sent()[1].sentAt - s.sent()[0].sentAt, 1000u);
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

TEST(StreamDataTransferFailures, AllocationFailureKeepsWhatWasQueued) {
  ScriptedStream s;
  s.openActive();
  // Set after the opening, so that both allocations are left for segments. 11 and 12 get their
  // memory and the third fails; the write then reports the 2 * 1400 bytes it queued with OK, and
  // the failure shows only in allocFailed and allocFailures.
  s.harness.allocationsLeft = 2;
  int error = -1;
  const std::vector<std::uint8_t> data = pattern(5 * 1400);
  EXPECT_EQ(utarvo_stream_write(&s.t(), data.data(), data.size(), &error), 2u * 1400);
  EXPECT_EQ(error, STREAM_ERROR_OK);
  EXPECT_EQ(s.t().allocFailed, 1);
  EXPECT_EQ(s.t().allocFailures, 1u);
  EXPECT_EQ(s.dataSeqs(), (std::vector<std::uint32_t>{11, 12}));
}

TEST(StreamDataTransferFailures, RefusedDataSendStaysQueuedForTheNextTick) {
  ScriptedStream s;
  s.openActive();
  s.e().refuseSends = true;
  ASSERT_EQ(write(s, pattern(1400)), 1400u);
  // The refused segment keeps its place: it stays B_DATA and xmitLastSent stays at 11, so the next
  // tick starts with it again.
  EXPECT_EQ(s.t().xmitBuffers[11].xstate, B_DATA);
  EXPECT_EQ(s.t().xmitLastSent, 11u);
  s.e().refuseSends = false;
  s.clearSent();
  s.tick();
  EXPECT_EQ(s.dataSeqs(), (std::vector<std::uint32_t>{11}));
  EXPECT_EQ(s.t().xmitBuffers[11].xstate, B_SENT);
}

TEST(StreamDataTransferFailures, ReliableTransportNeverResends) {
  for (bool reliable : {false, true}) {
    SCOPED_TRACE(reliable ? "reliable" : "unreliable");
    ScriptedStream s;
    s.e().reliable = reliable;
    s.openActive();
    ASSERT_EQ(write(s, pattern(1400)), 1400u);
    s.clearSent();
    s.harness.runFor(1500);  // past the first data time-out
    // The time-out is counted in both rows; only the resend is left out when the transport is
    // reliable.
    EXPECT_EQ(s.t().timeouts, 1u);
    EXPECT_EQ(s.dataSeqs().size(), reliable ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

// A receive window of four slots: segments from recvNext up to one window ahead (exclusive)
// are taken; a pure acknowledgement may be one further, as it takes no slot.
FramingStreamConfig fourSlots() {
  FramingStreamConfig config = testing::defaultStreamConfig();
  config.recvWinSize = 4;
  return config;
}

TEST(StreamReceiveWindow, SegmentsAtTheEdgeOfTheWindow) {
  struct Case {
    const char* name;
    std::uint32_t ahead;  // of recvNext (30)
    bool withData;
    bool taken;
  };
  const Case cases[] = {
      {"last slot, data", 3, true, true},
      {"one window ahead, data", 4, true, false},
      {"one window ahead, no data", 4, false, true},
      {"one past that, no data", 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s(fourSlots());
    s.e().autoRead = false;
    s.openActive();
    // One segment of ours is in flight, so ack 12 has something to acknowledge and xmitFirst shows
    // whether the header was used.
    ASSERT_EQ(write(s, pattern(100)), 100u);
    s.feed(s.peer(STREAM_TYPE_ACK, 30 + c.ahead, 12),
           c.withData ? bytesOf("z") : std::vector<std::uint8_t>{});
    // A segment taken counts its acknowledgement; one refused changes nothing.
    EXPECT_EQ(s.t().xmitFirst, c.taken ? 12u : 11u);
    EXPECT_EQ(s.t().bytesReceived, c.taken && c.withData ? 1u : 0u);
    // recvMax follows the highest segment stored, 33 in the first row; a pure acknowledgement
    // taken at 34 leaves it at 30.
    EXPECT_EQ(s.t().recvMax, c.taken && c.withData ? 30 + c.ahead : 30u);
  }
}

TEST(StreamReceiveWindow, ASegmentOneWindowAheadNeverTakesTheSlotOfAMissingOne) {
  ScriptedStream s(fourSlots());
  s.e().autoRead = false;
  s.openActive();
  // 30 is missing; 34 maps onto its slot.
  s.feed(s.peer(STREAM_TYPE_ACK, 34, 11), bytesOf("E"));
  // 30 and 34 are one window size of 4 apart and so share a slot. Had "E" been kept, it would sit
  // where "a" belongs when 30 arrives.
  for (std::uint32_t seq = 30; seq < 34; ++seq) {
    s.feed(s.peer(STREAM_TYPE_ACK, seq, 11), {static_cast<std::uint8_t>('a' + seq - 30)});
  }
  EXPECT_EQ(s.t().recvTop, 34u);
  std::uint8_t buffer[16];
  int error = -1;
  ASSERT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 4u);
  EXPECT_EQ(std::string(buffer, buffer + 4), "abcd");
  // Sent again once there is room, it is taken.
  s.feed(s.peer(STREAM_TYPE_ACK, 34, 11), bytesOf("e"));
  // Reading the four segments moved the window on, so 34 is now its first number and the slot is
  // free.
  ASSERT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 1u);
  EXPECT_EQ(buffer[0], 'e');
}

TEST(StreamReceiveWindow, AFinBehindUnreadDataIsAcknowledgedBeforeTheReaderGetsThere) {
  struct Case {
    const char* name;
    int segments;          // unread before the FIN
    std::uint16_t window;  // advertised with the FIN's acknowledgement
  };
  // The advertised window is the end of the receive window, 30 + 4 = 34, less the acknowledged
  // number. With two segments the FIN is 32 and the acknowledgement 33, which leaves 1. With four
  // the acknowledgement is 35, one past the end, and the result has to stop at 0: -1 in 16 bits
  // would read as 65535.
  const Case cases[] = {
      {"two of four slots unread", 2, 1},
      {"every slot unread", 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s(fourSlots());
    s.e().autoRead = false;
    s.openActive();
    std::string expected;
    for (int i = 0; i < c.segments; ++i) {
      const std::string part = "part" + std::to_string(i);
      s.feed(s.peer(STREAM_TYPE_ACK, 30 + i, 11), bytesOf(part));
      expected += part;
    }
    s.clearSent();
    const std::uint32_t fin = 30 + static_cast<std::uint32_t>(c.segments);
    // With every slot unread the FIN has number 34, one window ahead; it can still be taken
    // because it needs no slot.
    s.feed(s.peer(STREAM_TYPE_FIN_ACK, fin, 11));
    ASSERT_EQ(s.t().state, wCLOSE_WAIT);
    s.tick();
    ASSERT_FALSE(s.sent().empty());
    EXPECT_EQ(s.sent().back().header().ack, fin + 1) << "the FIN is acknowledged at once";
    EXPECT_EQ(s.sent().back().header().window, c.window) << "the slots left, never more";
    std::uint8_t buffer[64];
    int error = -1;
    ASSERT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), expected.size());
    EXPECT_EQ(std::string(buffer, buffer + expected.size()), expected);
    EXPECT_EQ(utarvo_stream_read_into(&s.t(), buffer, sizeof buffer, &error), 0u);
    EXPECT_EQ(error, STREAM_ERROR_READ_WRITE);
    // The read that reports the end has stepped over the FIN as well, and all four slots are free
    // again.
    EXPECT_EQ(s.t().recvNext, fin + 1);
    EXPECT_EQ(utarvo_stream_advertised_window(&s.t()), 4);
  }
}

}  // namespace
}  // namespace tarvo::test
