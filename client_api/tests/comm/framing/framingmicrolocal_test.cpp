// The local micro framing over a micro connection to the legacy dialogue responder.
#include "comm/framing/framingmicrolocal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "micro_test_util.h"
#include "support/log_capture.h"
#include "support/loopback_udp.h"
#include "support/scripted_framing.h"
#include "util/buffer.h"

namespace tarvo {
namespace {

using Behaviour = testing::LegacyDialogueResponder::Behaviour;
using test::Bytes;

class FramingMicroLocalTest : public test::MicroDeviceTest {
 protected:
  std::shared_ptr<FramingMicroLocal> makeFraming() {
    // Each call opens its own connection, so a test or loop round that calls this starts with a
    // fresh sequence. The first two arguments joined without a separator form the name of the
    // receive queue.
    return FramingMicroLocal::create("ClientPeer", "(7.8.9) local", openConnection());
  }
};

// A caller's buffer of `capacity` bytes holding `request` as its used part.
struct CallerBuffer {
  // `request` must not be longer than `capacity`, since the copy does no check of its own. `buf`
  // points into `storage`, so an object of this type has to stay where it was built: a copy's
  // `buf` would still refer to the first object's bytes.
  CallerBuffer(std::size_t capacity, const Bytes& request) : storage(capacity) {
    buf.setBuffer(storage.data(), storage.size());
    std::copy(request.begin(), request.end(), storage.begin());
    buf.goTo(storage.data() + request.size());
  }
  // Takes the length from `buf` but the bytes from `storage`, which shows that an answer was
  // written in place over the request.
  Bytes used() const { return Bytes(storage.begin(), storage.begin() + buf.used()); }
  Bytes storage;
  Buffer buf;
};

TEST_F(FramingMicroLocalTest, DialogueResultsBecomeFramingResults) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::size_t requestSize;
    std::size_t capacity;
    std::int32_t wait;
    FramingResult expected;
    // No value and an empty value differ: no value means the request must still be there
    // untouched, while empty bytes mean that the failed exchange has set the used length to 0.
    std::optional<Bytes> used;  // none: the request itself
  };
  auto with = [](auto change) {
    Behaviour b;
    change(b);
    return b;
  };
  // The sizes single out one cause per row. The 1489-byte request fits its 1500-byte buffer, so
  // the refusal comes from the exchange and the request survives. The 200-byte answer does not fit
  // in 100 bytes, and by then the request is given up, so the buffer ends empty.
  const std::vector<Case> cases = {
      {"answer of 10 bytes", with([](Behaviour& b) { b.body = test::patternBytes(10, 9); }), 3, 64,
       5000, FramingResult::OK, test::patternBytes(10, 9)},
      {"device exception", with([](Behaviour& b) {
         b.exception = true;
         b.body = Bytes{0, 0, 0, 42};
       }),
       3, 64, 5000, FramingResult::APP_EXCEPTION, Bytes{0, 0, 0, 42}},
      {"no answer", with([](Behaviour& b) { b.answer = false; }), 3, 64, 100,
       FramingResult::RECV_FAIL, Bytes{}},
      {"request too long", Behaviour(), 1489, 1500, 5000, FramingResult::SEND_FAIL, std::nullopt},
      {"answer larger than the buffer", with([](Behaviour& b) { b.body = Bytes(200, 1); }), 3, 100,
       5000, FramingResult::RECV_FAIL, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->setBehaviour(c.behaviour);
    auto framing = makeFraming();
    const Bytes request = test::patternBytes(c.requestSize, 1);
    CallerBuffer caller(c.capacity, request);
    std::uint16_t tag = 0;
    // In the row without an answer the 100 ms wait ends before the 1000 ms resend interval, so
    // that case fails quickly and without a second datagram.
    EXPECT_EQ(framing->sendRecv(caller.buf, &tag, c.wait, 1000), c.expected);
    EXPECT_EQ(caller.used(), c.used ? *c.used : request);
  }
}

TEST_F(FramingMicroLocalTest, ByteArrayFormGivesTheAnswerLength) {
  auto framing = makeFraming();
  Bytes data = {'p', 'i', 'n', 'g', 0, 0, 0, 0};
  unsigned recvLen = 0;
  // The array has room for 8 bytes, of which 4 are the request. The default responder sends the
  // request back, so the answer length is 4 and not the capacity.
  EXPECT_EQ(framing->sendRecv(data.data(), 8, 4, &recvLen, 5000, 1000), FramingResult::OK);
  EXPECT_EQ(recvLen, 4u);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), (Bytes{'p', 'i', 'n', 'g'}));
}

TEST_F(FramingMicroLocalTest, PropertiesOfTheKind) {
  auto framing = makeFraming();
  // The close at the end of round 0 makes round 1 the closed case. `stateFlags()` goes from 0 to 1
  // with it, while `isReady()` stays true, so readiness says nothing about whether this kind is
  // still open.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "open" : "closed");
    EXPECT_EQ(framing->getConnectionType(), 2);
    EXPECT_FALSE(framing->usesTags());
    EXPECT_FALSE(framing->isReliable());
    EXPECT_TRUE(framing->isReady());
    EXPECT_EQ(framing->isOpen(), round == 0);
    EXPECT_EQ(framing->isClosed(), round == 1);
    EXPECT_EQ(framing->stateFlags(), round);
    framing->framingClose();
  }
}

TEST_F(FramingMicroLocalTest, SendingOutsideAnExchangeIsRefusedAndSendsNothing) {
  auto framing = makeFraming();
  CallerBuffer caller(16, {'d', 'a', 't', 'a'});
  // This kind sends only as part of `sendRecv`, where an answer is awaited; the one-way calls
  // return INV_OP whatever their arguments here.
  EXPECT_EQ(framing->sendWithPayloads(caller.buf, 0, true, {}), FramingResult::INV_OP);
  EXPECT_EQ(framing->send(caller.buf, 0, false, nullptr), FramingResult::INV_OP);
  std::uint16_t sequence = 0;
  OBufferOwner request(4);
  EXPECT_EQ(framing->sendRequest(request, 0, nullptr, 0, &sequence), FramingResult::INV_OP);
  std::uint32_t code = 0;
  EXPECT_FALSE(framing->takeNotification(&code, &sequence));
  // The first datagram the device sees is the next exchange's, with the first sequence.
  std::uint16_t tag = 0;
  ASSERT_EQ(framing->sendRecv(caller.buf, &tag, 5000, 1000), FramingResult::OK);
  const auto requests = device_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Sequence 1 shows that the refused calls used up no number, and the single request shows that
  // they put nothing on the wire.
  EXPECT_EQ(requests[0].sequence(), 1u);
}

TEST_F(FramingMicroLocalTest, FollowsTheMicroConnectionItShares) {
  auto ucon = openConnection();
  {
    auto framing = FramingMicroLocal::create("ClientPeer", "(1.1.1)", ucon);
    EXPECT_EQ(framing->stateFlags(), 0);
  }
  // Destroying the framing leaves the micro connection open to its other owner.
  EXPECT_TRUE(ucon->isOpen());
  // A second framing over the same connection is possible because the first gave up just its
  // share. Closing the connection directly then shows in `stateFlags()`, so the framing follows
  // the connection's state and not merely its own close calls.
  auto framing = FramingMicroLocal::create("ClientPeer", "(1.1.1)", ucon);
  ucon->close();
  EXPECT_EQ(framing->stateFlags(), 1);
}

class FramingMicroLocalCloseTest : public FramingMicroLocalTest {
 protected:
  void SetUp() override {
    FramingMicroLocalTest::SetUp();
    log_.resetLog({"MICROPROTO.warn"});
  }
  // A test fixture is abstract until `TestBody` is defined, so the empty override lets one be held
  // as a plain member. The using lines make its capture and reset reachable from the tests.
  struct Log : test::FreshLogTest {
    void TestBody() override {}
    using test::FreshLogTest::capture;
    using test::FreshLogTest::resetLog;
  } log_;
};

TEST_F(FramingMicroLocalCloseTest, CloseTwiceThenExchange) {
  auto framing = makeFraming();
  EXPECT_EQ(framing->framingClose(), FramingResult::CLOSED);
  // The first close must be silent, so that the single warning counted after the second one
  // belongs to the repeat. Both calls return the same result.
  EXPECT_EQ(log_.capture->count("Trying to close already closed connection"), 0);
  EXPECT_EQ(framing->framingClose(), FramingResult::CLOSED);
  EXPECT_EQ(log_.capture->count("Trying to close already closed connection"), 1);
  EXPECT_EQ(framing->stateFlags(), 1);

  CallerBuffer caller(16, {'q'});
  std::uint16_t tag = 0;
  // An exchange started after the close gives CLOSED and reaches no device, in contrast to one
  // that is interrupted by the close, which gives RECV_FAIL.
  EXPECT_EQ(framing->sendRecv(caller.buf, &tag, 5000, 1000), FramingResult::CLOSED);
  EXPECT_EQ(device_->requestCount(), 0u);
}

TEST_F(FramingMicroLocalTest, CloseDuringAnExchangeEndsItAtOnce) {
  Behaviour silent;
  silent.answer = false;
  device_->setBehaviour(silent);
  auto framing = makeFraming();
  FramingResult result = FramingResult::OK;
  CallerBuffer caller(16, {'z'});
  std::thread requester([&] {
    std::uint16_t tag = 0;
    // Wait and resend interval are both a minute, so neither can end the exchange within the
    // second allowed below; what ends it is the close.
    result = framing->sendRecv(caller.buf, &tag, 60000, 60000);
  });
  // The close must fall inside the exchange. Without waiting for the request to arrive, it could
  // come first and the result would be CLOSED instead.
  ASSERT_TRUE(device_->waitForRequests(1, std::chrono::seconds(10)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(framing->framingClose(), FramingResult::CLOSED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Joining comes before the reads of `result` and `caller`, which the other thread writes without
  // a lock.
  requester.join();
  EXPECT_EQ(result, FramingResult::RECV_FAIL);
  EXPECT_EQ(caller.buf.used(), 0u);
}

TEST_F(FramingMicroLocalTest, ReceiveQueueIsListedUnderClientPeerAndTheName) {
  auto framing = makeFraming();
  bool found = false;
  // The registry may list other queues as well, so the loop looks for one match and makes no claim
  // on the length or order of the list.
  for (const Json::Value& q : ConcurrentQueueRegistry::toJson()) {
    found = found || q["name"].asString() == "ClientPeer(7.8.9) local";
  }
  EXPECT_TRUE(found);
}

// The slow case of both exchanges, run side by side: a peer that never answers, waited for
// 5000 ms with a retransmission every 1000 ms.
TEST_F(FramingMicroLocalTest, SilentPeerFor5000msWithResendEvery1000msSendsFiveTimes) {
  Behaviour silent;
  silent.answer = false;
  device_->setBehaviour(silent);
  auto ucon = openConnection();
  auto micro = FramingMicroLocal::create("ClientPeer", "(5.5.5)", ucon);
  auto scripted = std::make_shared<test::ScriptedFraming>();

  FramingResult microResult = FramingResult::OK;
  FramingResult scriptedResult = FramingResult::OK;
  CallerBuffer microCaller(64, {'m'});
  CallerBuffer scriptedCaller(64, {'s'});
  // Separate threads let the two waits overlap, so the test takes about 5 seconds and not 10.
  std::thread microThread([&] {
    std::uint16_t tag = 0;
    microResult = micro->sendRecv(microCaller.buf, &tag, 5000, 1000);
  });
  std::thread scriptedThread([&] {
    std::uint16_t tag = 0;
    scriptedResult = scripted->sendRecv(scriptedCaller.buf, &tag, 5000, 1000);
  });
  microThread.join();
  scriptedThread.join();

  EXPECT_EQ(microResult, FramingResult::RECV_FAIL);
  EXPECT_EQ(microCaller.buf.used(), 0u);
  // The same silence is reported differently: the micro framing gives RECV_FAIL, the scripted one
  // NONE_AVAIL.
  EXPECT_EQ(scriptedResult, FramingResult::NONE_AVAIL);

  const auto sent = scripted->transmissions();
  // Sends fall at about 0, 1000, 2000, 3000 and 4000 ms; at 5000 ms the wait is over and no sixth
  // follows. The retransmission count therefore runs from 0 to 4 under one unchanged sequence.
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].retransmission, static_cast<std::int32_t>(i));
    EXPECT_EQ(sent[i].sequence, sent[0].sequence);
  }

  // An answered exchange after it shows that every earlier datagram has arrived.
  device_->setBehaviour(Behaviour());
  CallerBuffer next(64, {'n'});
  std::uint16_t tag = 0;
  ASSERT_EQ(micro->sendRecv(next.buf, &tag, 5000, 1000), FramingResult::OK);
  std::size_t first = 0;
  for (const auto& r : device_->requests()) {
    // The list also holds the closing exchange's request, which has a later sequence. Sequence 1
    // picks out the silent exchange, whose repeats must match byte for byte: the header for 1
    // followed by 'm'.
    if (r.sequence() == 1) {
      ++first;
      EXPECT_EQ(r.bytes, test::concat(test::requestHeader(1), {'m'}));
    }
  }
  EXPECT_EQ(first, 5u);
}

}  // namespace
}  // namespace tarvo
