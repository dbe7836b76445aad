// The micro connection against the legacy dialogue responder on loopback.
#include "comm/framing/utarvoconnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "micro_test_util.h"
#include "support/loopback_udp.h"
#include "util/tarvo_io_service.h"

namespace tarvo {
namespace {

using Behaviour = testing::LegacyDialogueResponder::Behaviour;
using test::Bytes;
using test::concat;
using test::requestHeader;
using DR = UTarvoConnection::DialogueResult;

// Runs dialogues against a scripted responder that records each request it receives, so a test can
// judge both the result handed to the caller and the bytes that were sent.
class MicroConnectionTest : public test::MicroDeviceTest {
 protected:
  // One dialogue; `response` receives the answer bytes.
  DR run(UTarvoConnection& ucon, const Bytes& request, std::size_t capacity, Bytes& response,
         std::int32_t timeoutMs = 5000, std::int32_t retransmitMs = 1000) {
    // Request and answer share this buffer, as the dialogue overwrites the one with the other. It
    // is sized for the larger of the two.
    Bytes buffer(std::max(capacity, request.size()));
    std::copy(request.begin(), request.end(), buffer.begin());
    // A value no dialogue here should return. If it were left untouched, a capacity of 64 would
    // give min(12345, 64) = 64 response bytes, and the checks for an empty response would fail.
    std::uint32_t length = 12345;
    const DR result =
        ucon.dialogue(buffer.data(), static_cast<std::uint32_t>(capacity),
                      static_cast<std::uint32_t>(request.size()), length, timeoutMs, retransmitMs);
    // Limited to the capacity, so that a length reported beyond it cannot make the copy run past
    // the buffer.
    response.assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(length, capacity));
    return result;
  }

  // Requests the responder received with `sequence`, once a follow-up dialogue (answered,
  // with the next sequence) has shown that everything sent before it has arrived.
  std::size_t requestsWithSequence(UTarvoConnection& ucon, std::uint32_t sequence) {
    // Replaces the script under test, so call this only when the dialogue being judged is over.
    device_->setBehaviour(Behaviour());
    device_->dropRequests(0);
    Bytes response;
    EXPECT_EQ(run(ucon, {'n', 'e', 'x', 't'}, 64, response), UTarvoConnection::DLG_OK);
    // An echo here also shows that the odd datagrams of the case before have not stopped the
    // connection from receiving.
    EXPECT_EQ(response, (Bytes{'n', 'e', 'x', 't'})) << "reception is wedged";
    std::size_t count = 0;
    for (const auto& r : device_->requests()) count += r.sequence() == sequence ? 1 : 0;
    return count;
  }
};

TEST_F(MicroConnectionTest, RequestsCarryTheHeaderAndTheSequenceCountsDialogues) {
  auto ucon = openConnection();
  ASSERT_TRUE(ucon->isOpen());
  Bytes response;
  ASSERT_EQ(run(*ucon, {'a', 'b', 'c'}, 64, response), UTarvoConnection::DLG_OK);
  EXPECT_EQ(response, (Bytes{'a', 'b', 'c'}));
  ASSERT_EQ(run(*ucon, {'d'}, 64, response), UTarvoConnection::DLG_OK);
  EXPECT_EQ(response, Bytes{'d'});

  const auto requests = device_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The 12 header bytes are written out once, with the sequence 1 in byte 4, so the header helper
  // used elsewhere is not the only witness. The payload follows directly.
  EXPECT_EQ(requests[0].bytes, concat({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {'a', 'b', 'c'}));
  EXPECT_EQ(requests[1].bytes, concat(requestHeader(2), {'d'}));
  EXPECT_EQ(requests[0].from.port(), ucon->localEndpoint().port());
}

TEST_F(MicroConnectionTest, RetransmissionsRepeatTheRequestAndItsSequence) {
  auto ucon = openConnection();
  // With a resend every 20 ms the third request leaves after about 40 ms. The 30 s limit is there
  // only to keep a slow machine from failing the test.
  device_->dropRequests(2);
  Bytes response;
  ASSERT_EQ(run(*ucon, {'x'}, 64, response, 30000, 20), UTarvoConnection::DLG_OK);
  EXPECT_EQ(response, Bytes{'x'});
  // Two dropped, the third answered; a fourth may leave before that answer is back.
  const auto requests = device_->requests();
  ASSERT_GE(requests.size(), 3u);
  // A resend must be the same bytes: a new sequence would make the answer to an earlier copy
  // useless.
  for (const auto& r : requests) EXPECT_EQ(r.bytes, concat(requestHeader(1), {'x'}));
}

TEST_F(MicroConnectionTest, ScriptedAnswers) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::size_t requestSize;
    std::size_t capacity;
    std::int32_t timeoutMs;
    // Zero, a negative value or one above timeoutMs means no resend: the silent cases with 0, -1
    // and 500 against 100 expect exactly one send.
    std::int32_t retransmitMs;
    DR expected;
    Bytes response;  // empty: the echo of the request
    // Bounds on the requests with sequence 1. An answer delayed by 300 ms with resends every 40 ms
    // allows about seven resends, but only two sends are demanded and up to 100 accepted, as
    // timing varies with the load.
    std::size_t minSends;
    std::size_t maxSends;
  };
  // Starts from the default behaviour, so a case spells out only what it changes.
  auto with = [](auto change) {
    Behaviour b;
    change(b);
    return b;
  };
  // Cases that put a wrong, short or foreign datagram first expect DLG_OK after exactly one send:
  // the connection has to skip the datagram and go on waiting, neither ending the dialogue nor
  // sending again. The largest request is 1488 bytes, which makes 1500 with the 12-byte header.
  const std::vector<Case> cases = {
      {"echo", Behaviour(), 10, 64, 5000, 1000, UTarvoConnection::DLG_OK, {}, 1, 1},
      {"largest request", Behaviour(), 1488, 1488, 5000, 1000, UTarvoConnection::DLG_OK, {}, 1, 1},
      {"exception with its code",
       with([](Behaviour& b) {
         // The body reaches the caller unchanged; only the result tells an exception from a normal
         // answer.
         b.exception = true;
         b.body = Bytes{0, 0, 0x01, 0x2C};
       }),
       3,
       64,
       5000,
       1000,
       UTarvoConnection::DLG_DEVICE_ERROR,
       {0, 0, 0x01, 0x2C},
       1,
       1},
      {"exception without answer bytes",
       with([](Behaviour& b) {
         // Set but empty, which is not the same as unset: an unset body means an echo. An
         // exception without any bytes ends as DLG_OK with an empty response.
         b.exception = true;
         b.body = Bytes{};
       }),
       3,
       64,
       5000,
       1000,
       UTarvoConnection::DLG_OK,
       {},
       1,
       1},
      {"answer larger than the buffer",
       with([](Behaviour& b) { b.body = Bytes(200, 0x5A); }),
       3,
       100,
       5000,
       1000,
       UTarvoConnection::DLG_RECEIVE_FAILURE,
       {},
       1,
       1},
      {"answer exactly the buffer", with([](Behaviour& b) { b.body = Bytes(100, 0x5B); }), 3, 100,
       5000, 1000, UTarvoConnection::DLG_OK, Bytes(100, 0x5B), 1, 1},
      {"wrong sequence first",
       with([](Behaviour& b) { b.wrongSequenceFirst = true; }),
       4,
       64,
       5000,
       1000,
       UTarvoConnection::DLG_OK,
       {},
       1,
       1},
      {"empty datagram first",
       with([](Behaviour& b) { b.shortFirst = 0; }),
       4,
       64,
       5000,
       1000,
       UTarvoConnection::DLG_OK,
       {},
       1,
       1},
      {"5-byte datagram first",
       with([](Behaviour& b) { b.shortFirst = 5; }),
       4,
       64,
       5000,
       1000,
       UTarvoConnection::DLG_OK,
       {},
       1,
       1},
      {"11-byte datagram with the sequence first",
       with([](Behaviour& b) { b.shortFirst = 11; }),
       4,
       64,
       5000,
       1000,
       UTarvoConnection::DLG_OK,
       {},
       1,
       1},
      {"copy from another port first",
       with([](Behaviour& b) { b.otherPortFirst = true; }),
       4,
       64,
       5000,
       1000,
       UTarvoConnection::DLG_OK,
       {},
       1,
       1},
      {"answer only from another port",
       with([](Behaviour& b) { b.answerFromOtherPort = true; }),
       4,
       64,
       150,
       40,
       UTarvoConnection::DLG_RECEIVE_FAILURE,
       {},
       1,
       10},
      {"late answer after retransmissions",
       with([](Behaviour& b) { b.delay = std::chrono::milliseconds(300); }),
       4,
       64,
       30000,
       40,
       UTarvoConnection::DLG_OK,
       {},
       2,
       100},
      {"silent, retransmission 0",
       with([](Behaviour& b) { b.answer = false; }),
       4,
       64,
       100,
       0,
       UTarvoConnection::DLG_RECEIVE_FAILURE,
       {},
       1,
       1},
      {"silent, negative retransmission",
       with([](Behaviour& b) { b.answer = false; }),
       4,
       64,
       100,
       -1,
       UTarvoConnection::DLG_RECEIVE_FAILURE,
       {},
       1,
       1},
      {"silent, retransmission above the time-out",
       with([](Behaviour& b) { b.answer = false; }),
       4,
       64,
       100,
       500,
       UTarvoConnection::DLG_RECEIVE_FAILURE,
       {},
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The responder serves all cases and each new connection starts again at sequence 1, so
    // requests left from the case before would be counted in this one.
    device_->clearRequests();
    device_->setBehaviour(c.behaviour);
    auto ucon = openConnection();
    const Bytes request = test::patternBytes(c.requestSize, 3);
    Bytes response;
    EXPECT_EQ(run(*ucon, request, c.capacity, response, c.timeoutMs, c.retransmitMs), c.expected);
    if (c.expected != UTarvoConnection::DLG_RECEIVE_FAILURE) {
      // Only an unset body makes the request the expected answer. For the exception without bytes
      // the body is set, so the empty response is compared as it stands.
      EXPECT_EQ(response, c.response.empty() && !c.behaviour.body ? request : c.response);
    } else {
      // Holds only if the failed dialogue has set the length to 0, given the start value in run.
      EXPECT_TRUE(response.empty());
    }
    // Comes after the checks because it changes the responder's script and adds a request with
    // sequence 2, which the loop below passes over.
    const std::size_t sends = requestsWithSequence(*ucon, 1);
    EXPECT_GE(sends, c.minSends);
    EXPECT_LE(sends, c.maxSends);
    for (const auto& r : device_->requests()) {
      if (r.sequence() == 1) {
        EXPECT_EQ(r.bytes, concat(requestHeader(1), request));
      }
    }
  }
}

TEST_F(MicroConnectionTest, RequestTooLongIsNotSent) {
  auto ucon = openConnection();
  Bytes response;
  // One byte more than the largest request accepted above. The capacity of 1500 would hold it, so
  // the refusal is due to the request's length alone.
  EXPECT_EQ(run(*ucon, Bytes(1489, 0x11), 1500, response), UTarvoConnection::DLG_SEND_FAILURE);
  EXPECT_TRUE(response.empty());
  // The next dialogue's request is the first thing the device sees.
  ASSERT_EQ(run(*ucon, {'o', 'k'}, 64, response), UTarvoConnection::DLG_OK);
  const auto requests = device_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Sequence 2 although nothing was sent before: the refused dialogue has used up number 1.
  EXPECT_EQ(requests[0].bytes, concat(requestHeader(2), {'o', 'k'}));
}

TEST_F(MicroConnectionTest, LateDuplicateNeverAnswersTheNextDialogue) {
  Behaviour duplicating;
  duplicating.lateDuplicate = std::chrono::milliseconds(30);
  device_->setBehaviour(duplicating);
  auto ucon = openConnection();
  // Each round sends different bytes, so an old duplicate taken for the answer would show in the
  // comparison.
  for (std::uint8_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    Bytes response;
    ASSERT_EQ(run(*ucon, {round, round}, 64, response), UTarvoConnection::DLG_OK);
    EXPECT_EQ(response, (Bytes{round, round}));
    // Let the duplicate reach the connection between the dialogues.
    ASSERT_TRUE(device_->waitForSent(2u * (round + 1), std::chrono::seconds(10)));
    // Sent is not yet received: the pause gives the connection time to take the duplicate in while
    // no dialogue is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(MicroConnectionTest, CloseEndsARunningDialogueAtOnce) {
  Behaviour silent;
  silent.answer = false;
  device_->setBehaviour(silent);
  auto ucon = openConnection();
  // Written by the caller thread and read only after the join, so it needs no lock. It starts as
  // DLG_OK so that a value never assigned would fail the check.
  DR result = UTarvoConnection::DLG_OK;
  std::thread caller([&] {
    Bytes response;
    // Time-out and resend interval are both a minute, so only the close can end this dialogue
    // within the test's limits.
    result = run(*ucon, {'w'}, 64, response, 60000, 60000);
  });
  // Once the device has the request, the dialogue is past sending and waiting for its answer when
  // the close comes.
  ASSERT_TRUE(device_->waitForRequests(1, std::chrono::seconds(10)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ucon->close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  caller.join();
  EXPECT_EQ(result, UTarvoConnection::DLG_RECEIVE_FAILURE);
  EXPECT_FALSE(ucon->isOpen());

  Bytes response;
  // After a close a dialogue fails at sending, while the one interrupted above failed at
  // receiving.
  EXPECT_EQ(run(*ucon, {'a'}, 64, response), UTarvoConnection::DLG_SEND_FAILURE);
}

TEST_F(MicroConnectionTest, OpenRefusesASecondOpenAndAnUnsharedConnection) {
  auto ucon = openConnection();
  // The refusal must leave the existing connection as it was, still open.
  EXPECT_FALSE(ucon->open(device_->endpoint()));
  EXPECT_TRUE(ucon->isOpen());

  // Lives on the stack with no shared_ptr owning it; open turns it down by returning false.
  UTarvoConnection unshared("unshared");
  EXPECT_FALSE(unshared.open(device_->endpoint()));
  EXPECT_FALSE(unshared.isOpen());

  // Closing is final even for a connection that was never opened.
  auto closed = std::make_shared<UTarvoConnection>("closed");
  closed->close();
  EXPECT_FALSE(closed->open(device_->endpoint()));
}

TEST_F(MicroConnectionTest, ReleasedWhileReceptionIsPending) {
  // The pending reception must not reach the released connection (a sanitizer finds it).
  for (int i = 0; i < 20; ++i) {
    // Goes out of scope at the end of each round without a close, so the destructor alone has to
    // deal with the reception.
    auto ucon = openConnection();
    Bytes response;
    ASSERT_EQ(run(*ucon, {static_cast<std::uint8_t>(i)}, 8, response), UTarvoConnection::DLG_OK);
  }
  // One request for each of the 20 dialogues: none was lost or sent twice.
  EXPECT_EQ(device_->requestCount(), 20u);
}

// The connection keeps the shared IO service its socket lives on: a shut-down of the shared
// service while a reception is pending must not destroy the service under the socket (a
// sanitizer finds the use of the freed service when the connection goes afterwards), and the
// connection still closes cleanly.
TEST_F(MicroConnectionTest, OutlivesAShutDownOfTheSharedService) {
  auto ucon = openConnection();
  Bytes response;
  ASSERT_EQ(run(*ucon, {'a'}, 8, response), UTarvoConnection::DLG_OK);
  TarvoIoService::shutdownSingleton();
  EXPECT_TRUE(ucon->close());
  EXPECT_FALSE(ucon->isOpen());
  // Drops the test's reference after the service's shut-down, which is the moment a socket without
  // its service would do harm.
  ucon.reset();
  // A new connection gets a new shared service and works.
  auto next = openConnection();
  ASSERT_EQ(run(*next, {'b'}, 8, response), UTarvoConnection::DLG_OK);
  EXPECT_EQ(response, Bytes{'b'});
}

}  // namespace
}  // namespace tarvo
