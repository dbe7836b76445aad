// The framing base: the request/response exchange, the reads of the receive queue, the state
// tests and the stream manager, driven through a scripted framing kind.
#include "comm/framing/framing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "recording_stream_manager.h"
#include "support/log_capture.h"
#include "support/scripted_framing.h"
#include "util/buffer.h"

namespace tarvo {
namespace {

using test::ScriptedFraming;
using Bytes = std::vector<std::uint8_t>;

// A caller's buffer of `capacity` bytes holding `request`.
struct CallerBuffer {
  // The capacity must be at least the request's size, since the copy into storage is not bounded.
  // buf points into storage and ends up positioned behind the request, so the exchange can take
  // the first buf.used() bytes as what to send.
  CallerBuffer(std::size_t capacity, const Bytes& request) : storage(capacity), buf() {
    buf.setBuffer(storage.data(), storage.size());
    std::copy(request.begin(), request.end(), storage.begin());
    buf.goTo(storage.data() + request.size());
  }
  // After an answer the same memory holds the response, and buf's position marks its end. Reading
  // it this way checks both the bytes and the length that the exchange set.
  Bytes used() const { return Bytes(storage.begin(), storage.begin() + buf.used()); }
  Bytes storage;
  Buffer buf;
};

// Three bytes, far below the 64-byte buffers used in the exchanges, so a failure there never comes
// from the request's own size.
const Bytes kRequest = {'R', 'E', 'Q'};

// One row of the exchange table: the arguments of sendRecv, the script for the framing, and what
// must come out. Rows are filled by position, so a new field has to be added to all of them in the
// same place.
struct ExchangeCase {
  const char* name;
  // Milliseconds without an answer until the exchange gives up. Rows that must run into this limit
  // use 150 to stay quick; rows that end earlier use 2000 or 5000 so that a slow machine does not
  // time out first.
  std::int32_t wait;
  // Milliseconds between transmissions. Zero, a negative value, or one above the wait all mean a
  // single send, for example 900 with a wait of 150.
  std::int32_t xmit;
  std::uint16_t tagIn;
  int flags;  // state flags of the framing before the exchange
  // Results handed to the successive sends. An empty list lets the sends succeed, which is how the
  // retransmission rows reach their second send without listing anything.
  std::vector<FramingResult> results;
  ScriptedFraming::Reaction reaction;
  FramingResult expected;
  // Counts transmissions including the first, so one retransmission gives 2.
  std::size_t sends;
  Bytes response;  // the buffer's used part after OK or APP_EXCEPTION
  std::uint16_t tagOut;
};

// Answers one chosen transmission with a matching sequence. The index starts at 0, so at = 1
// leaves the first send unanswered and replies to the first retransmission.
void answerOn(std::size_t at, ScriptedFraming& f, const ScriptedFraming::Transmission& t,
              std::size_t index, Bytes data, std::uint16_t tag = 0) {
  if (index == at) f.deliver(t.sequence, std::move(data), tag);
}

// Runs the request/response exchange once for each row: which packets count as the answer, when a
// request is repeated, and which events end the wait before its time.
TEST(FramingExchange, EdgeCases) {
  const std::vector<ExchangeCase> cases = {
      {"answer to the first transmission",
       2000,
       500,
       0,
       0,
       {},
       [](auto& f, auto& t, auto i) {
         answerOn(0, f, t, i, {0xA1, 0xA2});
       },
       FramingResult::OK,
       1,
       {0xA1, 0xA2},
       0},
      {"answer with its own tag",
       2000,
       500,
       0,
       0,
       {},
       [](auto& f, auto& t, auto i) { answerOn(0, f, t, i, {7}, 9); },
       FramingResult::OK,
       1,
       {7},
       9},
      {"other sequence dropped, expected one taken",
       2000,
       500,
       0,
       0,
       {},
       [](auto& f, auto& t, auto i) {
         // The stray packet is delivered first, so it is at the head of the queue when the
         // exchange reads. The expected response {0x01} proves that its two 0xEE bytes were
         // skipped and not copied in front. The cast keeps the neighbour within 16 bits: after
         // 65535 comes 0.
         if (i != 0) return;
         f.deliver(static_cast<std::uint16_t>(t.sequence + 1), {0xEE, 0xEE});
         f.deliver(t.sequence, {0x01});
       },
       FramingResult::OK,
       1,
       {0x01},
       0},
      {"answer after a retransmission",
       5000,
       30,
       0,
       0,
       {},
       [](auto& f, auto& t, auto i) { answerOn(1, f, t, i, {0x02}); },
       FramingResult::OK,
       2,
       {0x02},
       0},
      {"busy first send keeps the exchange alive",
       5000,
       30,
       0,
       0,
       {FramingResult::SEND_BUSY, FramingResult::OK},
       [](auto& f, auto& t, auto i) { answerOn(1, f, t, i, {0x03}); },
       FramingResult::OK,
       2,
       {0x03},
       0},
      {"answer to a busy packet is not the answer",
       5000,
       30,
       0,
       0,
       {FramingResult::SEND_BUSY, FramingResult::OK},
       [](auto& f, auto& t, auto i) {
         // A busy send makes the next one take a new sequence, so t.sequence - 1 stands for the
         // packet that was refused. An answer carrying it must be dropped even though it belongs
         // to the same exchange.
         if (i != 1) return;
         f.deliver(static_cast<std::uint16_t>(t.sequence - 1), {0xEE});
         f.deliver(t.sequence, {0x04});
       },
       FramingResult::OK,
       2,
       {0x04},
       0},
      {"send failure ends the exchange",
       5000,
       30,
       0,
       0,
       {FramingResult::SEND_FAIL},
       nullptr,
       FramingResult::SEND_FAIL,
       1,
       {},
       0},
      {"retransmission interval 0 sends once",
       150,
       0,
       0,
       0,
       {},
       nullptr,
       FramingResult::NONE_AVAIL,
       1,
       {},
       0},
      {"negative retransmission interval sends once",
       150,
       -5,
       0,
       0,
       {},
       nullptr,
       FramingResult::NONE_AVAIL,
       1,
       {},
       0},
      {"retransmission interval above the wait sends once",
       150,
       900,
       0,
       0,
       {},
       nullptr,
       FramingResult::NONE_AVAIL,
       1,
       {},
       0},
      {"device exception",
       5000,
       1000,
       0,
       0,
       {},
       [](auto& f, auto&, auto i) {
         // The code comes back in the caller's buffer as four bytes, most significant first:
         // 0x01020304 becomes 01 02 03 04. The second argument, 77, comes back through the tag.
         if (i == 0) f.notify(0x01020304, 77);
       },
       FramingResult::APP_EXCEPTION,
       1,
       {0x01, 0x02, 0x03, 0x04},
       77},
      {"closed framing with nothing to read",
       5000,
       1000,
       0,
       ScriptedFraming::kStateClosed,
       {},
       nullptr,
       FramingResult::CLOSED,
       1,
       {},
       0},
      {"closed framing still hands out the queued answer",
       5000,
       1000,
       0,
       ScriptedFraming::kStateClosed,
       {},
       [](auto& f, auto& t, auto i) { answerOn(0, f, t, i, {0x05}); },
       FramingResult::OK,
       1,
       {0x05},
       0},
      {"closed framing waits on for a control exchange",
       150,
       1000,
       3,
       ScriptedFraming::kStateClosed,
       {},
       nullptr,
       FramingResult::NONE_AVAIL,
       1,
       {},
       3},
      {"state bit 1 alone is not closed",
       150,
       1000,
       0,
       2,
       {},
       nullptr,
       FramingResult::NONE_AVAIL,
       1,
       {},
       0},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new framing for each row keeps queued packets, the transmission count and the scripted
    // results of one row out of the next.
    auto framing = std::make_shared<ScriptedFraming>();
    framing->setFlags(c.flags);
    framing->setResults(c.results);
    framing->setReaction(c.reaction);
    CallerBuffer caller(64, kRequest);
    // The tag goes in and out. Going in, it changes how a closed framing is treated: with 0 the
    // exchange ends at once with CLOSED, with 3 it waits out its 150 ms and returns NONE_AVAIL.
    // When no answer arrives it keeps its value, so 3 stays 3.
    std::uint16_t tag = c.tagIn;
    EXPECT_EQ(framing->sendRecv(caller.buf, &tag, c.wait, c.xmit), c.expected);
    const auto sent = framing->transmissions();
    ASSERT_EQ(sent.size(), c.sends);
    // Retransmissions must carry the original request unchanged, although the buffer that holds it
    // is also where the answer will be written.
    for (const auto& t : sent) EXPECT_EQ(t.request, kRequest);
    // For the other results the contents of the buffer are left unchecked here, so their rows
    // carry an empty response.
    if (c.expected == FramingResult::OK || c.expected == FramingResult::APP_EXCEPTION) {
      EXPECT_EQ(caller.used(), c.response);
    }
    EXPECT_EQ(tag, c.tagOut);
  }
}

TEST(FramingExchange, RetransmissionsReuseTheSequenceAndCountUp) {
  auto framing = std::make_shared<ScriptedFraming>();
  // Answering index 3 forces one original send and three retransmissions. At 20 ms apart that
  // takes about 60 ms, well inside the 5000 ms wait.
  framing->setReaction([](auto& f, auto& t, auto i) { answerOn(3, f, t, i, {0x10}); });
  CallerBuffer caller(64, kRequest);
  std::uint16_t tag = 0;
  ASSERT_EQ(framing->sendRecv(caller.buf, &tag, 5000, 20), FramingResult::OK);
  const auto sent = framing->transmissions();
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].retransmission, static_cast<std::int32_t>(i));
    // The first send draws a fresh sequence and the later ones keep it, so a late answer to an
    // earlier copy still matches.
    EXPECT_EQ(sent[i].reused, i > 0);
    EXPECT_EQ(sent[i].sequence, sent[0].sequence);
  }
}

TEST(FramingExchange, BusySendAsksForANewSequenceNext) {
  auto framing = std::make_shared<ScriptedFraming>();
  // The busy result applies to the first send alone. The second must then draw a new sequence, and
  // the third, following a successful send, goes back to reusing it.
  framing->setResults({FramingResult::SEND_BUSY, FramingResult::OK, FramingResult::OK});
  framing->setReaction([](auto& f, auto& t, auto i) { answerOn(2, f, t, i, {0x11}); });
  CallerBuffer caller(64, kRequest);
  std::uint16_t tag = 0;
  ASSERT_EQ(framing->sendRecv(caller.buf, &tag, 5000, 20), FramingResult::OK);
  const auto sent = framing->transmissions();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[1].reused);
  EXPECT_NE(sent[1].sequence, sent[0].sequence);
  EXPECT_TRUE(sent[2].reused);
  EXPECT_EQ(sent[2].sequence, sent[1].sequence);
}

TEST(FramingExchange, AcknowledgementRestartsTheWait) {
  // Without the acknowledgement the exchange would end at 600 ms, before the answer at 700.
  auto framing = std::make_shared<ScriptedFraming>();
  std::thread device;
  // The acknowledgement at 300 ms starts the 600 ms wait again, moving its end to about 900 ms, so
  // the answer at 700 ms is in time. The 2000 ms interval keeps retransmissions out of the
  // picture.
  framing->setReaction([&device](ScriptedFraming& f, auto& t, auto i) {
    if (i != 0) return;
    // Copied because the thread goes on after the reaction has returned, when the reference t may
    // no longer be valid.
    const std::uint16_t sequence = t.sequence;
    device = std::thread([&f, sequence] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      f.notify(Framing::kNotificationAck, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      f.deliver(sequence, {0x12});
    });
  });
  CallerBuffer caller(64, kRequest);
  std::uint16_t tag = 0;
  // EXPECT and not ASSERT: an early return would destroy the thread while it is still joinable,
  // which terminates the process.
  EXPECT_EQ(framing->sendRecv(caller.buf, &tag, 600, 2000), FramingResult::OK);
  device.join();
  EXPECT_EQ(caller.used(), Bytes{0x12});
}

// Covers the two ways a waiting exchange can be cut short from another thread: closing the
// framing, or stopping its receive queue directly. Both must wake the waiter and report CLOSED.
TEST(FramingExchange, CloseOrStopDuringTheWaitEndsIt) {
  for (bool stopQueue : {false, true}) {
    SCOPED_TRACE(stopQueue ? "queue stopped" : "framing closed");
    auto framing = std::make_shared<ScriptedFraming>();
    std::thread closer;
    framing->setReaction([&closer, stopQueue](ScriptedFraming& f, auto&, auto i) {
      if (i != 0) return;
      closer = std::thread([&f, stopQueue] {
        // Gives sendRecv time to enter its wait, so that the close meets a waiting exchange and
        // not one that is still sending.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (stopQueue) {
          f.getReceiveQueue()->stop();
        } else {
          f.framingClose();
        }
      });
    });
    CallerBuffer caller(64, kRequest);
    std::uint16_t tag = 0;
    // Far longer than the test may run: only the close can end it with CLOSED.
    EXPECT_EQ(framing->sendRecv(caller.buf, &tag, 60000, 60000), FramingResult::CLOSED);
    // The closer uses the framing by reference, so it has to finish before the framing goes out of
    // scope at the end of this round.
    closer.join();
  }
}

// 300 bytes cannot fit the 64-byte buffer, so the exchange fails and leaves the buffer with
// nothing used. The transmission index runs on across exchanges, which is why the second exchange
// is index 1 and receives the short answer.
TEST(FramingExchange, AnswerTooLongForTheBufferIsAFailureAndDoesNotLinger) {
  auto framing = std::make_shared<ScriptedFraming>();
  framing->setReaction([](auto& f, auto& t, auto i) {
    // The first exchange's answer does not fit; the second's does.
    f.deliver(t.sequence, i == 0 ? Bytes(300, 0xAB) : Bytes{0x13});
  });
  CallerBuffer first(64, kRequest);
  std::uint16_t tag = 0;
  EXPECT_EQ(framing->sendRecv(first.buf, &tag, 5000, 1000), FramingResult::RECV_FAIL);
  EXPECT_EQ(first.buf.used(), 0u);

  CallerBuffer second(64, kRequest);
  EXPECT_EQ(framing->sendRecv(second.buf, &tag, 5000, 1000), FramingResult::OK);
  EXPECT_EQ(second.used(), Bytes{0x13});
  Bytes rest(8);
  Buffer out(rest.data(), rest.size());
  // A wait of 0 looks at the queue without blocking. Nothing may be left of the 300 bytes, or a
  // later read would take them for new data.
  EXPECT_EQ(framing->recv(out, &tag, 0, nullptr), FramingResult::NONE_AVAIL);
}

// This form takes the buffer size and the request length as separate numbers, so they can
// disagree: 17 bytes in a 16-byte buffer must be refused with SEND_FAIL.
TEST(FramingExchange, ByteArrayFormReportsTheReceivedLength) {
  struct Case {
    const char* name;
    std::vector<FramingResult> results;
    unsigned requestLength;
    FramingResult expected;
    unsigned recvLen;
  };
  const std::vector<Case> cases = {
      {"answer", {}, 3, FramingResult::OK, 5},
      {"send failure", {FramingResult::SEND_FAIL}, 3, FramingResult::SEND_FAIL, 0},
      {"request longer than the buffer", {}, 17, FramingResult::SEND_FAIL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto framing = std::make_shared<ScriptedFraming>();
    framing->setResults(c.results);
    framing->setReaction([](auto& f, auto& t, auto) { f.deliver(t.sequence, {1, 2, 3, 4, 5}); });
    Bytes data(16, 0);
    // Starts at a value that no row expects, which shows that a failed exchange writes 0 and does
    // not leave the variable untouched.
    unsigned recvLen = 99;
    EXPECT_EQ(framing->sendRecv(data.data(), 16, c.requestLength, &recvLen, 1000, 500), c.expected);
    EXPECT_EQ(recvLen, c.recvLen);
    if (c.expected == FramingResult::OK) {
      EXPECT_EQ(Bytes(data.begin(), data.begin() + 5), (Bytes{1, 2, 3, 4, 5}));
    }
  }
}

// A kind that leaves the request transmission to the base.
class BareFraming : public Framing {
 public:
  BareFraming() : Framing("Bare", "(0.0.0)") {}
  int getConnectionType() override { return 7; }
  bool usesTags() override { return false; }
  int stateFlags() override { return 0; }
  FramingResult framingClose() override { return FramingResult::CLOSED; }
  FramingResult sendWithPayloads(Buffer&, std::uint16_t, bool,
                                 const std::vector<std::shared_ptr<Payload>>& extra) override {
    // Keeps just the number of payloads, which is enough to tell an empty list from one holding a
    // null entry.
    payloadCounts.push_back(extra.size());
    return FramingResult::OK;
  }
  std::vector<std::size_t> payloadCounts;
};

// The base's own request transmission answers INV_OP, and sendRecv passes that on without waiting
// out the 1000 ms.
TEST(FramingExchange, KindWithoutRequestsRefusesTheExchange) {
  BareFraming framing;
  CallerBuffer caller(64, kRequest);
  std::uint16_t tag = 0;
  EXPECT_EQ(framing.sendRecv(caller.buf, &tag, 1000, 100), FramingResult::INV_OP);
}

TEST(FramingSend, SendForwardsTheExtraPayloadWhenThereIsOne) {
  BareFraming framing;
  CallerBuffer caller(8, kRequest);
  EXPECT_EQ(framing.send(caller.buf, 0, false, nullptr), FramingResult::OK);
  EXPECT_EQ(framing.send(caller.buf, 0, false, std::shared_ptr<Payload>()), FramingResult::OK);
  // An absent payload, in either form, reaches sendWithPayloads as an empty list and not as a list
  // with a null element.
  EXPECT_EQ(framing.payloadCounts, (std::vector<std::size_t>{0, 0}));
}

// The rows fix an order of precedence. Closed with an empty queue gives CLOSED, even after a
// failed send; next comes a failed or busy last send, which hides queued data; then queued data
// gives OK. A last send of NONE_AVAIL is not treated as a failure.
TEST(FramingReads, WaitForDataFollowsStateQueueAndLastSend) {
  struct Case {
    const char* name;
    int flags;
    bool queued;
    bool stopQueue;
    FramingResult lastSend;
    FramingResult expected;
  };
  const std::vector<Case> cases = {
      {"open, nothing queued", 0, false, false, FramingResult::OK, FramingResult::NONE_AVAIL},
      {"open, data queued", 0, true, false, FramingResult::OK, FramingResult::OK},
      {"closed, data queued", 1, true, false, FramingResult::OK, FramingResult::OK},
      {"closed, nothing queued", 1, false, false, FramingResult::OK, FramingResult::CLOSED},
      {"queue stopped, nothing queued", 0, false, true, FramingResult::OK, FramingResult::CLOSED},
      {"queue stopped, data queued", 0, true, true, FramingResult::OK, FramingResult::OK},
      {"failed send reported", 0, true, false, FramingResult::SEND_FAIL, FramingResult::SEND_FAIL},
      {"busy send reported", 0, false, false, FramingResult::SEND_BUSY, FramingResult::SEND_BUSY},
      {"NONE_AVAIL send is not reported", 0, false, false, FramingResult::NONE_AVAIL,
       FramingResult::NONE_AVAIL},
      {"closed wins over a failed send", 1, false, false, FramingResult::SEND_FAIL,
       FramingResult::CLOSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFraming framing;
    framing.setFlags(c.flags);
    if (c.queued) framing.deliver(1, {0x01});
    // Comes after the delivery, so the row with both checks that stopping the queue keeps what it
    // already holds.
    if (c.stopQueue) framing.getReceiveQueue()->stop();
    EXPECT_EQ(framing.setLastSendResult(c.lastSend), c.lastSend);
    EXPECT_EQ(framing.waitForData(0), c.expected);
  }
}

TEST(FramingReads, ClosedFramingDeliversWhatIsQueuedThenReportsClosed) {
  ScriptedFraming framing;
  framing.deliver(5, {1, 2, 3});
  // Closing must not discard the unit queued before it; the reader learns of the close once the
  // queue is drained.
  framing.framingClose();
  EXPECT_EQ(framing.waitForData(0), FramingResult::OK);
  Bytes storage(8);
  Buffer out(storage.data(), storage.size());
  std::uint16_t tag = 99;
  EXPECT_EQ(framing.recv(out, &tag, 0, nullptr), FramingResult::OK);
  EXPECT_EQ(out.used(), 3u);
  EXPECT_EQ(framing.waitForData(0), FramingResult::CLOSED);
  // The buffer still has 5 of its 8 bytes free, so the result comes from the closed state and not
  // from a lack of room.
  EXPECT_EQ(framing.recv(out, &tag, 0, nullptr), FramingResult::CLOSED);
}

// A unit larger than the buffer is handed out in pieces that repeat its tag and sequence. Five
// bytes through 2-byte buffers come as 2, 2 and 1; the third read stops at the end of the unit
// although one byte of room is left, so bytes of two units are not mixed.
TEST(FramingReads, RecvSplitsAUnitOverSmallBuffers) {
  ScriptedFraming framing;
  framing.deliver(0x1234, {1, 2, 3, 4, 5}, 7);
  framing.deliver(0x1235, {6}, 8);
  struct Step {
    std::size_t room;
    Bytes bytes;
    std::uint16_t tag;
    std::uint16_t sequence;
  };
  const std::vector<Step> steps = {
      {2, {1, 2}, 7, 0x1234}, {2, {3, 4}, 7, 0x1234}, {2, {5}, 7, 0x1234}, {2, {6}, 8, 0x1235}};
  for (const Step& s : steps) {
    Bytes storage(s.room);
    Buffer out(storage.data(), storage.size());
    std::uint16_t tag = 0;
    std::uint16_t sequence = 0;
    // ASSERT because each step continues where the previous read stopped; after one failure the
    // remaining comparisons would mean nothing.
    ASSERT_EQ(framing.recv(out, &tag, 0, &sequence), FramingResult::OK);
    EXPECT_EQ(Bytes(storage.begin(), storage.begin() + out.used()), s.bytes);
    EXPECT_EQ(tag, s.tag);
    EXPECT_EQ(sequence, s.sequence);
  }
  Bytes storage(2);
  Buffer out(storage.data(), storage.size());
  std::uint16_t tag = 0;
  EXPECT_EQ(framing.recv(out, &tag, 0, nullptr), FramingResult::NONE_AVAIL);
}

TEST(FramingReads, RecvWaitsForAUnitPushedByAnotherThread) {
  ScriptedFraming framing;
  std::thread transport([&framing] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    framing.deliver(3, {9});
  });
  Bytes storage(4);
  Buffer out(storage.data(), storage.size());
  std::uint16_t tag = 0;
  // The 30000 ms is only an upper limit. The unit pushed after about 20 ms must wake the reader.
  EXPECT_EQ(framing.recv(out, &tag, 30000, nullptr), FramingResult::OK);
  transport.join();
  EXPECT_EQ(storage[0], 9);
}

// Open needs both low bits clear, and closed needs bit 0 set with bit 1 clear. With bit 1 set, as
// in 2 and 3, the framing is neither, so !isOpen() must not be read as isClosed().
TEST(FramingState, OpenAndClosedFollowTheStateBits) {
  struct Case {
    int flags;
    bool open;
    bool closed;
  };
  for (const Case& c : std::vector<Case>{
           {0, true, false}, {1, false, true}, {2, false, false}, {3, false, false}}) {
    SCOPED_TRACE(c.flags);
    ScriptedFraming framing;
    framing.setFlags(c.flags);
    EXPECT_EQ(framing.isOpen(), c.open);
    EXPECT_EQ(framing.isClosed(), c.closed);
  }
}

TEST(FramingState, ReceiveQueueIsListedUnderKindAndId) {
  ScriptedFraming framing;
  const Json::Value all = ConcurrentQueueRegistry::toJson();
  bool found = false;
  // The listed name is the kind followed directly by the id. The whole list is searched because
  // the registry may also hold queues that do not belong to this test.
  for (const Json::Value& q : all) found = found || q["name"].asString() == "Scripted(1.2.3)";
  EXPECT_TRUE(found);
}

class FramingStreamManagerTest : public ::testing::Test {
 protected:
  // The factory is shared by all framings, and the tests install lambdas that refer to their own
  // local variables. Removing it here keeps a later test from calling into variables that are
  // gone.
  void TearDown() override { setFramingStreamManagerFactory(nullptr); }
};

TEST_F(FramingStreamManagerTest, MadeOnceOnFirstUseAndStoppedWithTheFraming) {
  std::atomic<int> made{0};
  std::shared_ptr<test::RecordingStreamManager> manager;
  setFramingStreamManagerFactory([&](Framing& framing) {
    ++made;
    // The test keeps its own reference, so the recorded calls can still be read after the framing
    // has been destroyed.
    manager = std::make_shared<test::RecordingStreamManager>(&framing);
    return manager;
  });
  auto framing = std::make_shared<ScriptedFraming>();
  std::vector<std::thread> users;
  // Sized before the threads start and not resized while they run; each thread writes its own
  // element, so no lock is needed.
  std::vector<std::shared_ptr<FramingStreamManager>> seen(4);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    users.emplace_back([&, i] { seen[i] = framing->getStreamManager(); });
  }
  for (auto& u : users) u.join();
  // Four threads ask at about the same time, yet the factory may run once and all of them must get
  // the same manager.
  EXPECT_EQ(made.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s.get(), manager.get());
  EXPECT_EQ(manager->framing(), framing.get());
  EXPECT_TRUE(manager->calls().empty());
  seen.clear();
  // Drops the last reference to the framing, so its destructor runs here. That must stop the
  // manager exactly once.
  framing.reset();
  EXPECT_EQ(manager->calls(), std::vector<std::string>{"stop"});
}

// Without a factory the request gives null, and that outcome is not remembered: the same framing
// asks again next time.
TEST_F(FramingStreamManagerTest, NoFactoryGivesNoManager) {
  setFramingStreamManagerFactory(nullptr);
  ScriptedFraming framing;
  EXPECT_EQ(framing.getStreamManager(), nullptr);
  // A factory installed later is used by the next request.
  setFramingStreamManagerFactory(
      [](Framing& f) { return std::make_shared<test::RecordingStreamManager>(&f); });
  EXPECT_NE(framing.getStreamManager(), nullptr);
}

// Destruction has to stop an existing manager without going through the creating path, or a
// framing that never used streams would build one just to stop it.
TEST_F(FramingStreamManagerTest, FramingWithoutManagerDoesNotMakeOneWhenDestroyed) {
  std::atomic<int> made{0};
  setFramingStreamManagerFactory([&](Framing& f) {
    ++made;
    return std::make_shared<test::RecordingStreamManager>(&f);
  });
  { ScriptedFraming framing; }
  EXPECT_EQ(made.load(), 0);
}

}  // namespace
}  // namespace tarvo
