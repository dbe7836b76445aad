// The relay transceiver over scripted relay connections: the first candidate to connect wins,
// failures of every candidate, the bounded queue with one write in flight, and what happens
// to a packet whose send fails.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "comm/fallback/fb_connection_base.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/packet/packet.h"
#include "fallback_test_util.h"
#include "support/config_fixture.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

namespace tarvo {
namespace {

using boost::system::error_code;
using test::Completions;

// A relay connection whose connect and send complete when the test says so (posted to the
// shared IO service, like real relays never completing inside the call).
class ScriptedRelay : public FallbackConnection {
 public:
  // The order matters, because tests fill this by position: {true, false, false} is an unencrypted
  // handshake without keep-alive on an unreliable relay.
  struct Flags {
    bool unencrypted = true;
    bool keepAlive = true;
    bool reliable = true;
  };
  ScriptedRelay() : flags_{true, true, true} {}
  explicit ScriptedRelay(Flags flags) : flags_(flags) {}

  // Only stores the handler. Nothing completes until the test calls finishConnect, so a test can
  // hold two candidates in the connecting state and choose which one answers first.
  void asyncConnect(ConnectHandler handler) override {
    std::lock_guard<std::mutex> guard(mutex_);
    connectHandler_ = std::move(handler);
  }
  // Records the attempt, not its success: a packet whose send fails and is repeated shows up twice
  // in sent_. The bytes are copied, so sent() stays valid after the caller's buffer is gone.
  // Handlers queue up in call order, and finishSend takes them from the front.
  void asyncSendPacket(const std::uint8_t* data, std::size_t length, SendHandler handler) override {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.emplace_back(data, data + length);
    sendThreads_.push_back(std::this_thread::get_id());
    sendHandlers_.push_back(std::move(handler));
  }
  // Counted; run at once, or posted like a relay whose writes start on an IO thread of its own.
  void runWriteKick(std::function<void()> kick) override {
    ++kicks_;
    if (postKicks_) {
      post(std::move(kick));
    } else {
      // Runs in the thread that asked for the kick, so the write may start there too. mutex_ must
      // not be held here, since a write that starts inside the kick calls asyncSendPacket, which
      // locks it.
      kick();
    }
  }
  // The buffer is left untouched: each receive ends with stopped and a count of 0, posted so that
  // it never completes inside the call.
  void asyncRecvPacket(std::uint8_t*, std::size_t, RecvHandler handler) override {
    post([handler] { handler(makeTarvoErrorCode(tarvoerr::stopped), 0); });
  }
  // Like a real relay, stopping fails the sends still pending.
  bool stop() override {
    ++stops_;
    std::vector<SendHandler> pending;
    {
      // Swapping the list out under the lock gives each handler to one stop only; a second stop
      // finds the list empty. A pending connect is left alone on purpose of the scripts:
      // finishConnect can still deliver a late answer from a relay that was already stopped.
      std::lock_guard<std::mutex> guard(mutex_);
      pending.swap(sendHandlers_);
    }
    for (auto& handler : pending) {
      post([handler] { handler(makeTarvoErrorCode(tarvoerr::stopped)); });
    }
    return true;
  }
  bool close() override {
    closed_ = true;
    return true;
  }
  // Set by the last finishConnect and not cleared by stop or close, so a closed relay can still
  // report the data phase here; isClosed is a separate flag.
  bool isDataPhase() const override { return connected_; }
  bool isClosed() const override { return closed_; }
  // False until a connect succeeds, whatever the flag says.
  bool isReliable() const override { return connected_ && flags_.reliable; }
  bool usedUnencryptedHandshake() const override { return flags_.unencrypted; }
  bool wantsKeepAlive() const override { return flags_.keepAlive; }
  Nsi nsi() const override { return Nsi{}; }
  std::string name() const override { return "scripted"; }
  Endpoint remoteEndpoint() const override { return Endpoint(); }
  Endpoint localEndpoint() const override { return Endpoint(); }
  std::string stateName() const override { return ""; }
  TrafficCounters statistics() const override { return {}; }

  // Completes the pending connect (false when none is pending).
  bool finishConnect(const error_code& error) {
    ConnectHandler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      handler = std::move(connectHandler_);
      // A moved-from handler need not test as empty, and both connectPending and the next
      // finishConnect rely on that test, so it is cleared explicitly.
      connectHandler_ = nullptr;
    }
    if (!handler) return false;
    // Set before the handler is posted, so that code run by the handler already sees the relay as
    // connected.
    connected_ = !error;
    // The counter is captured as a shared pointer of its own, so the posted work does not touch
    // the relay object and may outlive it. It goes up after the handler returns; a test that waits
    // for it can then check that a late answer had no effect.
    post([completed = connectsCompleted_, handler, error] {
      handler(error);
      ++*completed;
    });
    return true;
  }
  // Connect completions that have run to their end.
  int connectsCompleted() const { return *connectsCompleted_; }
  // Completes the oldest pending send.
  bool finishSend(const error_code& error) {
    // The handler leaves the list before it is posted. Once this returns, a pendingSends() of 1
    // therefore means that a new send has started, not that the old one is still waiting. False
    // means there was nothing to complete.
    SendHandler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (sendHandlers_.empty()) return false;
      handler = std::move(sendHandlers_.front());
      sendHandlers_.erase(sendHandlers_.begin());
    }
    post([completed = sendsCompleted_, handler, error] {
      handler(error);
      ++*completed;
    });
    return true;
  }
  // Send completions that have run to their end.
  int sendsCompleted() const { return *sendsCompleted_; }
  int kicks() const { return kicks_; }
  void postKicks() { postKicks_ = true; }
  std::vector<std::thread::id> sendThreads() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sendThreads_;
  }
  std::size_t pendingSends() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sendHandlers_.size();
  }
  std::vector<std::vector<std::uint8_t>> sent() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
  }
  bool connectPending() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<bool>(connectHandler_);
  }
  int stops() const { return stops_; }
  // Unlike stop, this leaves pending sends waiting, so a test can have the relay report itself
  // closed first and fail the send afterwards.
  void markClosed() { closed_ = true; }

 private:
  template <class F>
  static void post(F f) {
    // Handlers run later on the shared IO service, never inside the call that triggered them and
    // never under mutex_, so they are free to call back into the relay.
    boost::asio::post(TarvoIoService::getIoService(), std::move(f));
  }

  const Flags flags_;
  // Guards the stored handlers, the sent bytes and the sender threads, which the test thread and
  // IO threads both use. The flags and counters are atomics and are read without it.
  mutable std::mutex mutex_;
  ConnectHandler connectHandler_;
  std::vector<SendHandler> sendHandlers_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::atomic<int> stops_{0};
  std::shared_ptr<std::atomic<int>> connectsCompleted_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> sendsCompleted_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread::id> sendThreads_;
  std::atomic<int> kicks_{0};
  std::atomic<bool> postKicks_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> connected_{false};
};

// Tests that compare order give their packets different sequence numbers. Encoding is checked here
// because bytesOf dereferences the encoded buffer without a test of its own.
std::shared_ptr<Packet> dataPacket(std::uint16_t sequence) {
  auto packet = std::make_shared<Packet>(2, PacketType::DATA, sequence, test::testNsi(), 0);
  EXPECT_TRUE(packet->encodedBuffer());
  return packet;
}

std::vector<std::uint8_t> bytesOf(const std::shared_ptr<Packet>& packet) {
  return packet->encodedBuffer()->data();
}

// Waits (bounded) until the predicate holds.
template <class P>
bool eventually(P predicate) {
  // 2000 rounds of 5 ms make a limit of about 10 seconds. The check after the loop covers a change
  // during the last sleep. The predicate runs many times, so it must not have side effects.
  for (int i = 0; i < 2000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

class TransceiverFBTest : public test::ConfiguredTest {
 protected:
  std::shared_ptr<TransceiverFB> make(std::vector<std::shared_ptr<ScriptedRelay>> relays) {
    TransceiverFB::Candidates candidates;
    for (auto& relay : relays) candidates.insert(relay);
    return TransceiverFB::create("fb", candidates, true);
  }
  // A transceiver connected over `relay`.
  std::shared_ptr<TransceiverFB> connected(const std::shared_ptr<ScriptedRelay>& relay) {
    // finishConnect is expected to find a handler right after trConnect returns, so trConnect has
    // to start the candidate's connect within the call. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    auto transceiver = make({relay});
    Completions done;
    transceiver->trConnect(done.errorHandler());
    EXPECT_TRUE(relay->finishConnect({}));
    EXPECT_TRUE(done.waitFor(1));
    EXPECT_FALSE(done.at(0).error);
    return transceiver;
  }
};

TEST_F(TransceiverFBTest, FirstCandidateToConnectWinsAndTheOtherIsStopped) {
  auto first = std::make_shared<ScriptedRelay>();
  // The flags are the opposite of the other candidate's where it matters: had the first one won,
  // the type would be 6 and the keep-alive interval 5000 instead of 1 and 0.
  auto second = std::make_shared<ScriptedRelay>(ScriptedRelay::Flags{false, false, true});
  auto transceiver = make({first, second});
  // trSendPacket answers 0 for a packet it took, 1 when it cannot take one now (not connected yet,
  // or the queue is full) and 2 when it is closed, its relay is closed or the packet is null.
  EXPECT_EQ(transceiver->trSendPacket(dataPacket(1)), 1);  // not connected yet
  EXPECT_EQ(transceiver->getConnectionType(), 1);
  EXPECT_EQ(transceiver->keepAliveInterval(), 0);
  EXPECT_EQ(transceiver->keepAliveTimeout(), 0);

  Completions done;
  transceiver->trConnect(done.errorHandler());
  ASSERT_TRUE(first->connectPending());
  ASSERT_TRUE(second->connectPending());
  ASSERT_TRUE(second->finishConnect({}));
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_FALSE(done.at(0).error);
  EXPECT_EQ(transceiver->fallback(), second);
  EXPECT_EQ(transceiver->state(), TransceiverFB::connected);
  EXPECT_EQ(first->stops(), 1);
  EXPECT_EQ(second->stops(), 0);
  // The winner's handshake decides the kind and the keep-alive.
  EXPECT_EQ(transceiver->getConnectionType(), 1);
  EXPECT_EQ(transceiver->keepAliveInterval(), 0);
  EXPECT_TRUE(transceiver->isReliable());

  // The loser completes late: dropped, no second answer.
  ASSERT_TRUE(first->finishConnect({}));
  // Waits until the late handler has run to its end; otherwise the checks below could pass simply
  // because it had not started.
  ASSERT_TRUE(eventually([&] { return first->connectsCompleted() == 1; }));
  auto packet = dataPacket(2);
  EXPECT_EQ(transceiver->trSendPacket(packet), 0);
  ASSERT_TRUE(eventually([&] { return second->pendingSends() == 1; }));
  EXPECT_EQ(second->sent().front(), bytesOf(packet));
  EXPECT_TRUE(first->sent().empty());
  EXPECT_EQ(done.size(), 1u);
  EXPECT_EQ(transceiver->fallback(), second);
  transceiver->trClose();
}

// The unencrypted handshake alone moves the type from 1 to 6. The keep-alive flag switches
// interval and timeout together: 5000 and 13000 when set, 0 and 0 when not. The third row shows
// that type 6 does not depend on keep-alive.
TEST_F(TransceiverFBTest, WinnerDecidesConnectionTypeAndKeepAlive) {
  struct Case {
    ScriptedRelay::Flags flags;
    int type;
    int interval;
    int timeout;
  } cases[] = {
      {{true, true, true}, 6, 5000, 13000},
      {{false, true, true}, 1, 5000, 13000},
      {{true, false, false}, 6, 0, 0},
  };
  for (const Case& c : cases) {
    auto relay = std::make_shared<ScriptedRelay>(c.flags);
    auto transceiver = connected(relay);
    EXPECT_EQ(transceiver->getConnectionType(), c.type);
    EXPECT_EQ(transceiver->keepAliveInterval(), c.interval);
    EXPECT_EQ(transceiver->keepAliveTimeout(), c.timeout);
    EXPECT_EQ(transceiver->isReliable(), c.flags.reliable);
    transceiver->trClose();
  }
}

TEST_F(TransceiverFBTest, AllCandidatesFailingAnswersOnceWithTheLastError) {
  auto first = std::make_shared<ScriptedRelay>();
  auto second = std::make_shared<ScriptedRelay>();
  auto transceiver = make({first, second});
  Completions done;
  transceiver->trConnect(done.errorHandler());
  // The two candidates fail with different errors, so the answer shows which one was kept: the
  // connection_closed from here must give way to the later handshake error.
  ASSERT_TRUE(first->finishConnect(makeTarvoErrorCode(tarvoerr::connection_closed)));
  // One failure leaves the other candidate: no answer yet.
  ASSERT_TRUE(eventually([&] { return first->connectsCompleted() == 1; }));
  EXPECT_TRUE(transceiver->isOpen());
  EXPECT_EQ(done.size(), 0u);
  ASSERT_TRUE(second->finishConnect(makeTarvoErrorCode(tarvoerr::handshake_verification_failed)));
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(done.at(0).error, makeTarvoErrorCode(tarvoerr::handshake_verification_failed));
  EXPECT_TRUE(transceiver->isClosed());
  EXPECT_EQ(transceiver->trSendPacket(dataPacket(1)), 2);
  transceiver->trClose();
  // Gives up the test's reference before the last count, so that an extra answer from closing or
  // destruction would show.
  transceiver.reset();
  EXPECT_EQ(done.size(), 1u);
}

// With no relay there is no completion to wait for, so the transceiver has to produce the answer
// itself. The test asks for an error but not for a particular one.
TEST_F(TransceiverFBTest, ConnectWithoutCandidatesFails) {
  auto transceiver = make({});
  Completions done;
  transceiver->trConnect(done.errorHandler());
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_TRUE(done.at(0).error);
  EXPECT_TRUE(transceiver->isClosed());
}

TEST_F(TransceiverFBTest, CloseBeforeConnectAnswersStoppedAndStopsCandidates) {
  auto relay = std::make_shared<ScriptedRelay>();
  auto transceiver = make({relay});
  Completions done;
  transceiver->trConnect(done.errorHandler());
  // The relay has not answered yet, so the close itself must complete the waiting connect. Two
  // closes still give one answer and one stop of the relay.
  transceiver->trClose();
  transceiver->trClose();  // the second does nothing
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(done.at(0).error, makeTarvoErrorCode(tarvoerr::stopped));
  EXPECT_EQ(relay->stops(), 1);
  // A late success changes nothing.
  ASSERT_TRUE(relay->finishConnect({}));
  ASSERT_TRUE(eventually([&] { return relay->connectsCompleted() == 1; }));
  EXPECT_EQ(done.size(), 1u);
  EXPECT_FALSE(transceiver->fallback());
  EXPECT_EQ(transceiver->trSendPacket(dataPacket(1)), 2);
  Completions received;
  std::vector<std::uint8_t> buffer(64);
  transceiver->trRecvPacket(buffer.data(), buffer.size(), received.countHandler());
  ASSERT_TRUE(received.waitFor(1));
  // The scripted relay would have answered stopped, so connection_closed shows that the
  // transceiver answered the receive without passing it on.
  EXPECT_EQ(received.at(0).error, makeTarvoErrorCode(tarvoerr::connection_closed));
}

// The sending thread only queues: one kick when the writer goes from idle to busy, none while a
// write is in flight (what is queued meanwhile follows the write), and the writes start where
// the kick runs, never in the sender's thread. The bytes go out in the order queued.
TEST_F(TransceiverFBTest, OneKickPerIdleToBusyTransition) {
  auto relay = std::make_shared<ScriptedRelay>();
  // Needed for the thread check at the end: a kick run at once would start the first write of each
  // round in this thread.
  relay->postKicks();
  auto transceiver = connected(relay);
  std::vector<std::vector<std::uint8_t>> expected;
  int completed = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 4; ++i) {
      auto packet = dataPacket(static_cast<std::uint16_t>(round * 10 + i));
      expected.push_back(bytesOf(packet));
      ASSERT_EQ(transceiver->trSendPacket(packet), 0);
      // Holds for all four packets of a round: the first wakes the writer, and the other three
      // find it busy because no send completes until the test says so.
      EXPECT_EQ(relay->kicks(), round);
    }
    // Every packet's send completes; the writer goes idle once the queue is empty.
    while (static_cast<std::size_t>(completed) < expected.size()) {
      // Packets that leave in one write still reach this relay as single sends, each started after
      // the one before completed, so there is one to finish at a time.
      ASSERT_TRUE(eventually([&] { return relay->pendingSends() == 1; }));
      ASSERT_TRUE(relay->finishSend({}));
      ++completed;
    }
    // An empty pending list is not enough here, since finishSend removes the handler before it
    // runs. Without this wait the next round's first packet could find the writer still busy and
    // cause no kick.
    ASSERT_TRUE(eventually([&] { return relay->sendsCompleted() == completed; }));
    EXPECT_EQ(relay->kicks(), round);
  }
  EXPECT_EQ(relay->sent(), expected);
  for (const std::thread::id& thread : relay->sendThreads()) {
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  transceiver->trClose();
}

TEST_F(TransceiverFBTest, QueueHoldsElevenBesidesTheOneInFlight) {
  auto relay = std::make_shared<ScriptedRelay>();
  auto transceiver = connected(relay);
  std::vector<std::shared_ptr<Packet>> packets;
  // One in flight, eleven queued and one to be refused make 13.
  for (std::uint16_t i = 0; i < 13; ++i) packets.push_back(dataPacket(100 + i));

  ASSERT_EQ(transceiver->trSendPacket(packets[0]), 0);
  // The first packet must have left the queue before it is filled, or it would take one of the
  // eleven places and every count below would be off by one.
  ASSERT_TRUE(eventually([&] { return relay->pendingSends() == 1; }));
  for (std::size_t i = 1; i <= 11; ++i) {
    SCOPED_TRACE(i);
    // Before the i-th send i - 1 packets are queued. The state turns to 4 only above 10, so with i
    // = 11 there are 10 queued, the state is still 0 and one more packet fits.
    EXPECT_EQ(transceiver->sendState(), i - 1 > 10 ? 4 : 0);
    EXPECT_EQ(transceiver->trSendPacket(packets[i]), 0);
    EXPECT_EQ(transceiver->queued(), i);
  }
  EXPECT_EQ(transceiver->sendState(), 4);                // 11 queued
  EXPECT_EQ(transceiver->trSendPacket(packets[12]), 1);  // the 12th is refused
  EXPECT_EQ(transceiver->queued(), 11u);
  EXPECT_EQ(relay->pendingSends(), 1u);  // one in flight only

  // Each completion starts the next, in order.
  for (std::size_t i = 0; i <= 11; ++i) {
    ASSERT_TRUE(eventually([&] { return relay->pendingSends() == 1; })) << i;
    ASSERT_TRUE(relay->finishSend({}));
    // After completion i the relay has seen i + 2 sends: completing packets[0] brings the second.
    // The last completion, i = 11, has nothing left to start.
    if (i < 11) {
      ASSERT_TRUE(eventually([&] { return relay->sent().size() == i + 2; })) << i;
    }
  }
  ASSERT_TRUE(eventually([&] { return transceiver->queued() == 0; }));
  const auto sent = relay->sent();
  ASSERT_EQ(sent.size(), 12u);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], bytesOf(packets[i])) << i;
  EXPECT_EQ(transceiver->sendState(), 0);
}

TEST_F(TransceiverFBTest, FailedSendIsRetriedOnAnOpenRelayAndClosesOnAClosedOne) {
  struct Case {
    const char* name;
    bool relayClosed;
    int failures;  // failed sends of the first packet
    bool expectClosed;
    std::size_t expectSent;  // sends seen by the relay
  } cases[] = {
      {"one failure, open relay: sent again before the next", false, 1, false, 3},
      {"failures spent: the transceiver closes", false, TransceiverFB::kSendAttempts, true,
       static_cast<std::size_t>(TransceiverFB::kSendAttempts)},
      {"relay closed: the transceiver closes", true, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = std::make_shared<ScriptedRelay>();
    auto transceiver = connected(relay);
    auto first = dataPacket(1);
    auto second = dataPacket(2);
    ASSERT_EQ(transceiver->trSendPacket(first), 0);
    ASSERT_EQ(transceiver->trSendPacket(second), 0);
    for (int i = 0; i < c.failures; ++i) {
      ASSERT_TRUE(eventually([&] { return relay->pendingSends() == 1; }));
      // Must come before the failure is delivered: the state of the relay at that moment decides
      // between another attempt and closing.
      if (c.relayClosed) relay->markClosed();
      ASSERT_TRUE(relay->finishSend(makeTarvoErrorCode(tarvoerr::connection_closed)));
      // Either outcome ends the wait: the packet is pending again, or the transceiver gave up. The
      // failed send itself cannot satisfy it, because finishSend has already removed it.
      ASSERT_TRUE(
          eventually([&] { return relay->pendingSends() == 1 || transceiver->isClosed(); }));
    }
    if (!c.expectClosed) {
      ASSERT_TRUE(relay->finishSend({}));
      ASSERT_TRUE(eventually([&] { return relay->sent().size() == c.expectSent; }));
      const auto sent = relay->sent();
      EXPECT_EQ(sent[0], bytesOf(first));
      EXPECT_EQ(sent[1], bytesOf(first));
      EXPECT_EQ(sent[2], bytesOf(second));
      EXPECT_TRUE(transceiver->isOpen());
    } else {
      EXPECT_TRUE(transceiver->isClosed());
      EXPECT_EQ(relay->sent().size(), c.expectSent);
      EXPECT_EQ(transceiver->trSendPacket(dataPacket(3)), 2);
      // A lower bound only, as the test does not fix how often a failing transceiver stops its
      // relay.
      EXPECT_GE(relay->stops(), 1);
    }
    transceiver->trClose();
  }
}

// Packets queued while a write is in flight leave together in the next write, in order. When
// that write fails part way, the packets it already delivered are not sent again; each of the
// others counts the failure and goes again first, ahead of what was queued meanwhile.
TEST_F(TransceiverFBTest, QueuedPacketsLeaveInOneWriteAndAFailureRetriesOnlyTheUnsent) {
  auto relay = std::make_shared<ScriptedRelay>();
  auto transceiver = connected(relay);
  std::vector<std::shared_ptr<Packet>> packets;
  for (std::uint16_t i = 0; i < 5; ++i) packets.push_back(dataPacket(200 + i));
  ASSERT_EQ(transceiver->trSendPacket(packets[0]), 0);
  ASSERT_TRUE(eventually([&] { return relay->pendingSends() == 1; }));
  for (std::size_t i = 1; i <= 3; ++i) ASSERT_EQ(transceiver->trSendPacket(packets[i]), 0);
  EXPECT_EQ(transceiver->queued(), 3u);
  ASSERT_TRUE(relay->finishSend({}));  // packets[0]; the write of 1..3 starts
  ASSERT_TRUE(eventually([&] { return relay->sent().size() == 2; }));
  // The relay has seen only packets[1] so far, yet the queue is empty: all three were taken for
  // the write together.
  EXPECT_EQ(transceiver->queued(), 0u);
  ASSERT_TRUE(relay->finishSend({}));  // packets[1] went out
  ASSERT_TRUE(eventually([&] { return relay->sent().size() == 3; }));
  ASSERT_EQ(transceiver->trSendPacket(packets[4]), 0);  // queued behind the write
  ASSERT_TRUE(relay->finishSend(makeTarvoErrorCode(tarvoerr::connection_closed)));  // [2] fails
  // 2 and 3 go again, before 4.
  for (std::size_t count = 4; count <= 6; ++count) {
    ASSERT_TRUE(eventually([&] { return relay->sent().size() == count; })) << count;
    ASSERT_TRUE(relay->finishSend({}));
  }
  // The relay records attempts, so packets[2] appears twice. packets[3] belonged to the failed
  // write but had not been handed to the relay, so it appears once, and packets[1] is not
  // repeated.
  const std::vector<std::size_t> order = {0, 1, 2, 2, 3, 4};
  const auto sent = relay->sent();
  ASSERT_EQ(sent.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(sent[i], bytesOf(packets[order[i]])) << i;
  }
  EXPECT_TRUE(transceiver->isOpen());
  transceiver->trClose();
}

TEST_F(TransceiverFBTest, SendOnClosedRelayIsRefused) {
  auto relay = std::make_shared<ScriptedRelay>();
  auto transceiver = connected(relay);
  EXPECT_EQ(transceiver->trSendPacket(nullptr), 2);
  // The transceiver is not told about this and no send has failed; the refusal below comes from
  // asking the relay at the time of the send.
  relay->markClosed();
  EXPECT_EQ(transceiver->trSendPacket(dataPacket(1)), 2);
}

}  // namespace
}  // namespace tarvo
