// The framing factory and the connect data that pick its functions: names, which transceivers
// a framing gets, the sequence a direct framing starts from, and the failures that give no
// framing at all.
#include "comm/framing/framingfactory.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "app/clientpeer/clientpeer_connect_data.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/framing/connection_data.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/packetframing_test_util.h"
#include "comm/framing/rendezvous_test_util.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/framing/utarvoconnection.h"
#include "comm/packet/payloadcapability.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "util/tarvo_error.h"

namespace tarvo::test {
namespace {

// A relay candidate that connects at once when `connects` and records what it is given to
// send; its receive stays pending until it is stopped or closed.
class StubRelay : public FallbackConnection {
 public:
  explicit StubRelay(bool connects) : connects_(connects) {}

  // With `connects` false the call is still counted but the handler is dropped, so a framing over
  // this relay never becomes ready and a test can look at the connect request alone.
  void asyncConnect(ConnectHandler handler) override {
    ++connectCalls_;
    if (!connects_) return;  // stays connecting
    connected_ = true;
    // Posting keeps the handler off the caller's stack: the framing is not re-entered from inside
    // its own connect call. Success is therefore seen later, and tests have to wait for it.
    post([handler] { handler({}); });
  }
  void asyncSendPacket(const std::uint8_t* data, std::size_t length, SendHandler handler) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // The bytes are copied because the test reads them after the send has completed, when the
      // sender may have reused its buffer.
      sent_.emplace_back(data, data + length);
    }
    post([handler] { handler({}); });
  }
  void asyncRecvPacket(std::uint8_t*, std::size_t, RecvHandler handler) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // A receive that comes after close is answered here with `stopped` and length 0 instead of
    // being stored. Close has already emptied the slot by then, so a stored handler would wait for
    // an end that has passed.
    if (closed_) {
      post([handler] { handler(makeTarvoErrorCode(tarvoerr::stopped), 0); });
      return;
    }
    recv_ = std::move(handler);
  }
  bool stop() override { return close(); }
  bool close() override {
    RecvHandler pending;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closed_ = true;
      // The handler is taken out under the lock, so a receive racing with close either lands in
      // `recv_` before this and is ended below, or sees `closed_` and ends itself. Setting `recv_`
      // to null matters because a moved-from handler need not be empty; a second close must not
      // find one to call again.
      pending = std::move(recv_);
      recv_ = nullptr;
    }
    if (pending) post([pending] { pending(makeTarvoErrorCode(tarvoerr::stopped), 0); });
    return true;
  }
  bool isDataPhase() const override { return connected_; }
  bool isClosed() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return closed_;
  }
  bool isReliable() const override { return true; }
  bool usedUnencryptedHandshake() const override { return false; }
  bool wantsKeepAlive() const override { return false; }
  Nsi nsi() const override { return framingNsi(); }
  std::string name() const override { return "stub"; }
  Endpoint remoteEndpoint() const override { return Endpoint(); }
  Endpoint localEndpoint() const override { return Endpoint(); }
  std::string stateName() const override { return ""; }
  TrafficCounters statistics() const override { return {}; }

  int connectCalls() const { return connectCalls_; }
  std::vector<Bytes> sent() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
  }

 private:
  template <class F>
  static void post(F f) {
    boost::asio::post(TarvoIoService::getIoService(), std::move(f));
  }

  const bool connects_;
  std::atomic<int> connectCalls_{0};
  std::atomic<bool> connected_{false};
  // Guards `closed_`, `recv_` and `sent_`, which the io service threads and the test thread both
  // reach. The two atomics above are used without it. It is mutable so that the const getters can
  // lock it.
  mutable std::mutex mutex_;
  bool closed_ = false;
  RecvHandler recv_;
  std::vector<Bytes> sent_;
};

// The flag at index 5 is the switch these tests use for tags: a framing made with it set reports
// `usesTags()` as true, and with it clear as false.
PeerCapability capability(bool tags) {
  PeerCapability result;
  result.set(5, tags);
  return result;
}

// Parses the recorded wire bytes as a packet again, so the number checked is the one that was
// really sent and not a counter kept by the framing. The endpoint is a placeholder, as a relay
// record has no source address.
std::uint16_t sequenceOf(const Bytes& wire) {
  Packet packet(wire.data(), wire.size(), Endpoint());
  return packet.header().sequence;
}

// Sends one user-data unit through `framing`.
FramingResult sendOne(Framing& framing) {
  std::uint8_t bytes[8] = {1, 2, 3, 4};
  Buffer out;
  out.setBuffer(bytes, sizeof bytes);
  // Ends the used part after four of the eight bytes: 1, 2, 3, 4 is the payload and the other four
  // stay as free room in the buffer.
  out.goTo(bytes + 4);
  return framing.sendWithPayloads(out, Framing::kTagUserData, false, {});
}

class FramingFactoryTest : public FramingTest {
 protected:
  // The tests set and read the sequence counter through the client end. GoogleTest builds a new
  // fixture for each test, but the rounds of a loop inside one test share this context.
  CryptoEnds ends{CryptoContext::CRYPT_W_NULL_DATA};
};

TEST_F(FramingFactoryTest, NameIsTheNsiAndTheTextWithoutATrailingBlank) {
  // The third number is written in hex here and expected in decimal: 0x10 becomes 16 in the name.
  const Nsi nsi{4242, 7, 0x10};
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", "(4242.7.16)"},
      {"dev", "(4242.7.16) dev"},
      {" spaced text ", "(4242.7.16)  spaced text "},
  };
  // Text is joined with one blank and otherwise left as it is, so " spaced text " yields two
  // blanks after the bracket and keeps its last one. Empty text gets no joining blank.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FramingFactory::framingName(nsi, c.text), c.expected);
  }
}

TEST_F(FramingFactoryTest, StandardFramingWithoutCandidatesIsEmptyAndLogged) {
  LogCapture log;
  ConnectionData data(ends.client);
  data.setConnectInfo(framingNsi(), 2, capability(true));
  EXPECT_EQ(FramingFactory::createStandardFraming(data, "x"), nullptr);
  EXPECT_EQ(data.createFraming("x"), nullptr);
  // Two entries, one from the direct factory call and one from `createFraming`, show that both
  // ways end in the same refusal.
  EXPECT_EQ(log.count("No Transceiver created: fb=0"), 2);
}

TEST_F(FramingFactoryTest, FramingWithoutCryptoHelperIsEmpty) {
  ConnectionData data(nullptr);
  data.addFallbackConnection(std::make_shared<StubRelay>(true));
  // A relay and a UDP transceiver are both on offer, so a shortage of transceivers cannot explain
  // the null results below.
  auto udp = std::make_shared<ScriptedTransceiver>(4);
  EXPECT_EQ(FramingFactory::createStandardFraming(data, ""), nullptr);
  EXPECT_EQ(FramingFactory::createDirectFraming(data, "", udp), nullptr);
}

TEST_F(FramingFactoryTest, StandardFramingStartsFromTheCurrentSequenceOverTheRelay) {
  for (bool tags : {false, true}) {
    SCOPED_TRACE(tags ? "tags" : "no tags");
    auto relay = std::make_shared<StubRelay>(true);
    ConnectionData data(ends.client);
    data.setConnectInfo(framingNsi(), 2, capability(tags));
    data.addFallbackConnection(relay);
    // Set again in each round because the send in the round before used the shared counter. It
    // must come before the framing is made, which then continues from 17.
    ends.client->setSequence(17);
    std::shared_ptr<Framing> framing = data.createFraming("std");
    ASSERT_TRUE(framing);
    EXPECT_EQ(framing->id(), FramingFactory::framingName(framingNsi(), "std"));
    ASSERT_TRUE(waitUntil([&] { return framing->isReady(); }, 10s));
    EXPECT_EQ(framing->getConnectionType(), 1);
    EXPECT_EQ(framing->usesTags(), tags);
    ASSERT_EQ(sendOne(*framing), FramingResult::OK);
    ASSERT_TRUE(waitUntil([&] { return !relay->sent().empty(); }, 10s));
    // Exactly 17 also shows that connecting over the relay used up no sequence number before the
    // first user data.
    EXPECT_EQ(sequenceOf(relay->sent().front()), 17);
    framing->framingClose();
  }
}

TEST_F(FramingFactoryTest, DirectFramingsFirstPacketHasSequenceThree) {
  auto udp = std::make_shared<ScriptedTransceiver>(4);
  ConnectionData data(ends.client);
  data.setConnectInfo(framingNsi(), 2, capability(true));
  // A value far from 3 proves that direct creation resets the counter; a framing that carried on
  // from the current sequence would send 40.
  ends.client->setSequence(40);
  std::shared_ptr<Framing> framing = FramingFactory::createDirectFraming(data, "", udp);
  ASSERT_TRUE(framing);
  // The scripted transceiver connects when the test says so, here with an empty error code for
  // success. The framing cannot be waited for before this.
  ASSERT_TRUE(udp->completeConnect({}));
  ASSERT_TRUE(waitUntil([&] { return framing->isReady(); }, 10s));
  ASSERT_EQ(sendOne(*framing), FramingResult::OK);
  ASSERT_FALSE(udp->sent().empty());
  EXPECT_EQ(udp->sent().front()->header().sequence, 3);
  framing->framingClose();
}

TEST_F(FramingFactoryTest, DirectFramingGetsTheRelayOnlyForATaggedDevice) {
  const struct {
    const char* name;
    bool tags;
    bool candidate;
    bool relayStarted;
  } cases[] = {
      {"tags and a candidate", true, true, true},
      {"no tags", false, true, false},
      {"no candidate", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay is made even for the case that does not register it, so the same call count can be
    // checked in all three rounds. It never finishes connecting, which leaves the start of the
    // connect as the one thing observed.
    auto relay = std::make_shared<StubRelay>(false);
    auto udp = std::make_shared<ScriptedTransceiver>(4);
    ConnectionData data(ends.client);
    data.setConnectInfo(framingNsi(), 2, capability(c.tags));
    if (c.candidate) data.addFallbackConnection(relay);
    std::shared_ptr<Framing> framing = FramingFactory::createDirectFraming(data, "d", udp);
    ASSERT_TRUE(framing);
    // Both transceivers start at once, so the relay is asked to connect in create or not at all.
    EXPECT_TRUE(udp->connectStarted());
    EXPECT_EQ(relay->connectCalls(), c.relayStarted ? 1 : 0);
    framing->framingClose();
  }
}

TEST_F(FramingFactoryTest, DirectFramingWithoutTransceiversFailsAtOnce) {
  ConnectionData data(ends.client);
  data.setConnectInfo(framingNsi(), 2, capability(false));
  // Unlike standard creation, which gives null when it has no transceiver, the direct form returns
  // a framing that then closes. The caller has to check its state, not just the pointer.
  std::shared_ptr<Framing> framing = FramingFactory::createDirectFraming(data, "", nullptr);
  ASSERT_TRUE(framing);
  EXPECT_TRUE(waitUntil([&] { return framing->isClosed(); }, 10s));
  // Nothing can have been sent, so the counter still holds the start value that direct creation
  // gave it.
  EXPECT_EQ(ends.client->sequence(), 3);
}

TEST_F(FramingFactoryTest, ClientPeerConnectDataPicksTheFramingByState) {
  struct Case {
    const char* name;
    int state;
    bool microConnection;
    bool udpTransceiver;
    bool framing;
    int kind;            // connection kind of the framing when made (7: none chosen yet)
    const char* logged;  // error text when none is made
  };
  const Case cases[] = {
      {"none without candidates", ClientPeerConnectData::U_NONE, false, false, false, 0,
       "No Transceiver created: fb=0"},
      {"local", ClientPeerConnectData::U_LOCAL, true, false, true, 2, nullptr},
      {"local without connection", ClientPeerConnectData::U_LOCAL, false, false, false, 0,
       "Cannot create framing in state U_LOCAL: No micro connection registered."},
      {"remote", ClientPeerConnectData::U_REMOTE, false, false, true, 7, nullptr},
      {"direct", ClientPeerConnectData::U_DIRECT, false, true, true, 7, nullptr},
      {"unknown state", 9, false, false, false, 0, "Unknown state: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // A new context for each case keeps the sequence check honest: with a shared one, the direct
    // case could pass on the 3 left behind by the remote case.
    CryptoEnds crypto(CryptoContext::CRYPT_W_NULL_DATA);
    ClientPeerConnectData data(std::make_shared<ConnectHandle>());
    data.setCrypto(crypto.client);
    data.setConnectInfo(framingNsi(), 2, capability(true));
    if (c.microConnection) data.setMicroConnection(std::make_shared<UTarvoConnection>("micro"));
    if (c.udpTransceiver) {
      data.setRemoteResult(TransceiverUDP::create("udp", true, ep("127.0.0.1", 9)));
    }
    // Set after the other inputs, so the state under test is the one in force when the framing is
    // made.
    data.setState(c.state);
    std::shared_ptr<Framing> framing = data.createFraming("cp");
    EXPECT_EQ(static_cast<bool>(framing), c.framing);
    // Checked for the failing cases too: after `createFraming` the data holds neither a direct
    // transceiver nor a micro connection, whatever the outcome.
    EXPECT_FALSE(data.directTransceiver());
    EXPECT_FALSE(data.hasMicroConnection());
    if (framing) {
      EXPECT_EQ(framing->id(), FramingFactory::framingName(framingNsi(), "cp"));
      if (c.kind != 7) {
        EXPECT_EQ(framing->getConnectionType(), c.kind);
      }
      // The local case is left out because it runs over the micro connection and makes no claim on
      // this counter.
      if (c.state == ClientPeerConnectData::U_REMOTE ||
          c.state == ClientPeerConnectData::U_DIRECT) {
        EXPECT_EQ(crypto.client->sequence(), 3);
      }
      framing->framingClose();
    } else {
      // `logged` is null in the rows that expect a framing, so it may be read in this branch but
      // not above.
      EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
    // What the first call took is gone for a second one.
    if (c.state == ClientPeerConnectData::U_LOCAL) {
      EXPECT_EQ(data.createFraming("cp"), nullptr);
    }
  }
}

}  // namespace
}  // namespace tarvo::test
