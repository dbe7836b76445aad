// Local connects against the fake device's connect side on loopback, and the choice of the
// connection kind with a discovery double.
#include "comm/local_connection/local_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "comm/handshake/cryptohelper.h"
#include "comm/local_connection/lc_packet_util.h"
#include "comm/local_connection/local_psk_connection.h"
#include "comm/local_connection/local_unencrypted_connection.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "device/local_connect_responder.h"
#include "support/config_fixture.h"
#include "support/syscall_refusal.h"
#include "support/wait.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"
#include "util/udp_socket.h"

namespace tarvo {
namespace {

using testing::LocalConnectResponder;

// The shared IO service reads its worker count from the configuration.
class ConfigurationEnvironment : public ::testing::Environment {
 public:
  // The configuration has to exist before a test first touches the IO service, and it is kept over
  // all tests because that service is shared between them.
  void SetUp() override { config_ = std::make_unique<test::TestConfiguration>(); }
  void TearDown() override { config_.reset(); }

 private:
  std::unique_ptr<test::TestConfiguration> config_;
};
// The call has to happen before the tests run, which the initialisation of this constant sees to.
// GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ConfigurationEnvironment);
using std::chrono::milliseconds;

// Collects the one outcome a callback gets (and counts further calls, which are faults).
template <class Outcome>
struct Sink {
  // Guards outcome and calls: the callback may run on a thread of the IO service while the test's
  // thread polls.
  std::mutex mutex;
  std::optional<Outcome> outcome;
  int calls = 0;
  // The returned function keeps a pointer to this sink, so the sink has to outlive the connection
  // that calls it. The tests declare the sink first for that reason.
  std::function<void(Outcome)> callback() {
    return [this](Outcome o) {
      std::lock_guard<std::mutex> guard(mutex);
      ++calls;
      outcome = std::move(o);
    };
  }
  // The lock is taken anew for each poll and released in between, otherwise the callback could not
  // store the outcome. A copy is returned, so the stored outcome and the number of calls can still
  // be checked later.
  Outcome wait() {
    EXPECT_TRUE(test::waitUntil([this] {
      std::lock_guard<std::mutex> guard(mutex);
      return outcome.has_value();
    }));
    std::lock_guard<std::mutex> guard(mutex);
    return *outcome;
  }
};

// Three attempts at the given interval. Tests that count requests pass a long interval, so that a
// slow answer does not cause a second request; tests that wait for the attempts to run out pass a
// short one.
LocalConnectionOptions baseOptions(milliseconds interval = milliseconds(1000)) {
  LocalConnectionOptions options;
  options.deviceId = "device";
  options.clientEmail = std::string("client@example.invalid");
  options.clientPeerNsi = 4711;
  options.retransmitIntervalMs = interval;
  options.maxAttempts = 3;
  return options;
}

// By default the peer advertises no keys, which is enough for tests that create a connection
// directly and do not go through the choice of its kind.
LocalDiscoveredPeer peerAt(const LocalConnectResponder& device, MicroInfo info = {}) {
  LocalDiscoveredPeer peer;
  peer.id = "device";
  peer.endpoint = device.endpoint();
  peer.info = info;
  return peer;
}

// Alternative 0 holds the error and alternative 1 the result. A connect that succeeds unexpectedly
// therefore reads as 0 and fails the comparison with the expected error.
int errorOf(const LocalUnencryptedOutcome& o) {
  return o.index() == 0 ? std::get<0>(o).value() : 0;
}

TEST(LocalUnencryptedConnection, ConnectsAndHandsOverTheSocket) {
  LocalConnectResponder device;
  Sink<LocalUnencryptedOutcome> sink;
  auto connection =
      LocalUnencryptedConnection::create(baseOptions(), peerAt(device), sink.callback());
  auto outcome = sink.wait();
  ASSERT_EQ(outcome.index(), 1u) << std::get<0>(outcome).message();
  const auto& result = std::get<1>(outcome);
  // The first part is the id from the options and the second the one the device gave out in its
  // reply.
  EXPECT_EQ(result.nsi, (Nsi{4711, 0x00C0FFEE, 0}));
  EXPECT_EQ(result.endpoint, device.endpoint());
  EXPECT_TRUE(result.peerCapability.test(0));
  EXPECT_TRUE(result.info.empty());
  ASSERT_TRUE(result.socket);
  EXPECT_TRUE(result.socket->isOpen());
  auto requests = device.requests();
  // One request shows that the reply ended the attempt before the first retransmission was due.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, 131);
  EXPECT_EQ(requests[0].nsiCp, 4711u);
  // Dropping the handle after the result sends and delivers nothing more.
  connection.reset();
  EXPECT_EQ(device.requests().size(), 1u);
  EXPECT_EQ(sink.calls, 1);
}

// A known refusal ends the attempt with its own error. An unknown status, a missing capability, or
// a notify value of three or five bytes counts as no reply at all, so those cases end with the
// error of a silent device.
TEST(LocalUnencryptedConnection, DeviceStatusesAndMalformedReplies) {
  struct Case {
    std::uint32_t status;
    bool capability;
    std::size_t dataLength;
    int error;
  } cases[] = {
      {0x8004, true, 4, 25},
      {0x8008, true, 4, 26},
      {0x8009, true, 4, 24},
      {0x800F, true, 4, 32},
      {0x8010, true, 4, 34},
      {0x8011, true, 4, 33},
      // Replies that cannot be used are ignored until the attempts run out.
      {0x8123, true, 4, 23},
      {1, false, 4, 23},
      {1, true, 3, 23},
      {1, true, 5, 23},
  };
  for (const auto& c : cases) {
    LocalConnectResponder device;
    LocalConnectResponder::Behaviour behaviour;
    behaviour.status = c.status;
    behaviour.capability = c.capability;
    behaviour.notifyDataLength = c.dataLength;
    device.setBehaviour(behaviour);
    Sink<LocalUnencryptedOutcome> sink;
    // The interval is short because the unusable replies need all three attempts to run out, here
    // about 150 ms for a case.
    auto connection = LocalUnencryptedConnection::create(baseOptions(milliseconds(50)),
                                                         peerAt(device), sink.callback());
    EXPECT_EQ(errorOf(sink.wait()), c.error) << std::hex << c.status;
  }
}

TEST(LocalUnencryptedConnection, SilentDeviceGetsEachAttemptThenMaxRetransmissions) {
  LocalConnectResponder device;
  LocalConnectResponder::Behaviour behaviour;
  behaviour.silent = true;
  device.setBehaviour(behaviour);
  const milliseconds interval(200);
  Sink<LocalUnencryptedOutcome> sink;
  // Taken before the connection exists, so that it cannot lie after the first request and the
  // lower bounds below hold.
  const auto begin = std::chrono::steady_clock::now();
  auto connection =
      LocalUnencryptedConnection::create(baseOptions(interval), peerAt(device), sink.callback());
  const auto outcome = sink.wait();
  const auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf(outcome), tarvoerr::max_retransmissions);
  // The responder's thread records what arrived on its own time: wait for the third request,
  // then give a fourth (there must be none) an interval to show up.
  ASSERT_TRUE(test::waitUntil([&] { return device.requests().size() >= 3; }));
  std::this_thread::sleep_for(interval);
  auto requests = device.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Requests at 0, 1 and 2 intervals, the error after the third. A timer never fires early and
  // a datagram never arrives before it was sent, so these lower bounds hold under any load
  // (gaps between arrivals do not: an arrival can be late and the next one on time).
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // With an interval of 200 ms the second request may not come before 180 ms and the third not
    // before 380 ms. The 20 ms are tolerance for the clocks.
    EXPECT_GE(requests[i].at - begin, static_cast<int>(i) * interval - milliseconds(20)) << i;
  }
  // The third request gets its full interval for an answer too: the error may not come before 3 *
  // 200 - 20 = 580 ms.
  EXPECT_GE(end - begin, 3 * interval - milliseconds(20));
}

// A count of zero or less means that no request is sent, and the error is the same as after
// attempts that ran out. A missing connection id has an error of its own.
TEST(LocalUnencryptedConnection, RefusesAtOnceWithoutAttemptsOrConnectionId) {
  struct Case {
    int maxAttempts;
    bool nsi;
    int error;
  } cases[] = {{0, true, tarvoerr::max_retransmissions},
               {-1, true, tarvoerr::max_retransmissions},
               {3, false, tarvoerr::missing_client_peer_nsi}};
  for (const auto& c : cases) {
    LocalConnectResponder device;
    auto options = baseOptions(milliseconds(5000));
    options.maxAttempts = c.maxAttempts;
    if (!c.nsi) options.clientPeerNsi.reset();
    Sink<LocalUnencryptedOutcome> sink;
    auto connection = LocalUnencryptedConnection::create(options, peerAt(device), sink.callback());
    EXPECT_EQ(errorOf(sink.wait()), c.error);
    // The device's list is the proof that the options were checked before anything was sent.
    EXPECT_TRUE(device.requests().empty());
  }
}

TEST(LocalUnencryptedConnection, DestroyingTheHandleCancels) {
  LocalConnectResponder device;
  LocalConnectResponder::Behaviour behaviour;
  behaviour.silent = true;
  device.setBehaviour(behaviour);
  Sink<LocalUnencryptedOutcome> sink;
  auto connection =
      LocalUnencryptedConnection::create(baseOptions(), peerAt(device), sink.callback());
  // The handle is dropped only after a request has arrived, so what is cancelled is a connect that
  // is waiting for its answer.
  ASSERT_TRUE(test::waitUntil([&] { return !device.requests().empty(); }));
  connection.reset();
  // Cancelling still delivers an outcome. The owner hears about the end even though it caused it
  // by dropping the handle.
  EXPECT_EQ(errorOf(sink.wait()), tarvoerr::canceled);
}

TEST(LocalUnencryptedConnection, ReadsAReplyFromAnotherPort) {
  LocalConnectResponder device;
  LocalConnectResponder::Behaviour behaviour;
  behaviour.answerFromOtherPort = true;
  device.setBehaviour(behaviour);
  Sink<LocalUnencryptedOutcome> sink;
  // The long interval makes the count of requests below meaningful: had the reply from the other
  // port been dropped, a second request would have been needed.
  auto connection = LocalUnencryptedConnection::create(baseOptions(milliseconds(5000)),
                                                       peerAt(device), sink.callback());
  const auto outcome = sink.wait();
  ASSERT_EQ(outcome.index(), 1u) << std::get<0>(outcome).message();
  // The result names the discovered endpoint, not the reply's sender.
  EXPECT_EQ(std::get<1>(outcome).endpoint, device.endpoint());
  EXPECT_EQ(device.requests().size(), 1u);
}

// ---- pre-shared key

std::array<std::uint8_t, 16> bytes16(std::uint8_t first) {
  // Consecutive values from the given one, so bytes16(0x10) is 0x10 to 0x1F. Ids and keys made
  // from different starts are easy to tell apart in a failure.
  std::array<std::uint8_t, 16> out;
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

struct PskSetup {
  LocalConnectResponder device;
  LocalConnectResponder::Behaviour behaviour;
  LocalConnectionOptions options = baseOptions(milliseconds(100));
  // Device and client start with the same key id and key, so a plain setup connects. The behaviour
  // takes effect only when a test passes it to setBehaviour, which has to happen after the test's
  // own changes to it.
  PskSetup() {
    behaviour.pskId = bytes16(0x10);
    behaviour.key = bytes16(0x80);
    behaviour.deviceId = "device";
    options.psk = LocalConnectionPsk{bytes16(0x10), bytes16(0x80)};
  }
};

int errorOf(const LocalPskOutcome& o) { return o.index() == 0 ? std::get<0>(o).value() : 0; }

// Beyond the handshake itself this checks that both sides arrived at the same keys: data the
// device seals afterwards must open with the context that the client was handed.
TEST(LocalPskConnection, ConnectsAndItsContextOpensTheDevicesData) {
  PskSetup setup;
  setup.device.setBehaviour(setup.behaviour);
  setup.options.retransmitIntervalMs = milliseconds(2000);
  Sink<LocalPskOutcome> sink;
  auto connection =
      LocalPskConnection::create(setup.options, peerAt(setup.device), sink.callback());
  auto outcome = sink.wait();
  ASSERT_EQ(outcome.index(), 1u) << std::get<0>(outcome).message();
  const auto& result = std::get<1>(outcome);
  EXPECT_EQ(result.nsi, (Nsi{4711, 0x00C0FFEE, 0}));
  EXPECT_TRUE(lc::hasRequiredPskCapabilities(result.peerCapability));
  ASSERT_TRUE(result.context);
  ASSERT_TRUE(result.socket && result.socket->isOpen());

  const std::vector<std::uint8_t> secret = {'h', 'e', 'l', 'l', 'o'};
  auto datagram = setup.device.makeData(secret);
  ASSERT_FALSE(datagram.empty());
  auto packet = Packet::fromBuffer(datagram.data(), datagram.size());
  // The helper takes the context and the connection id from the result alone, as an owner of the
  // finished connection would.
  CryptoHelper helper(result.context, result.nsi, Packet::kProtocolVersion);
  ASSERT_TRUE(helper.decryptAndVerify(packet));
  std::shared_ptr<Payload> enclosing;
  // Decryption leaves the plain bytes in the CRYPTO payload, so they are fetched from the packet
  // and not returned by the helper.
  auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(
      packet->findPayload(PayloadType::CRYPTO, 0, enclosing));
  ASSERT_TRUE(crypto && crypto->decryptedData());
  EXPECT_EQ(*crypto->decryptedData(), secret);

  // Another key does not open it.
  auto other = std::make_shared<CryptoContext>();
  ASSERT_TRUE(other->deriveDataKeys(1, std::string("x"), bytes16(1).data()));
  // The same bytes are parsed again because the first packet has already been decrypted, and its
  // state must not influence this attempt.
  auto again = Packet::fromBuffer(datagram.data(), datagram.size());
  CryptoHelper wrong(other, result.nsi, Packet::kProtocolVersion);
  EXPECT_FALSE(wrong.decryptAndVerify(again));

  auto requests = setup.device.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Step 1 is type 135 and step 2 type 134. The second request already carries the device's id,
  // which the client can know only from the answer to the first.
  EXPECT_EQ(requests[0].type, 135);
  EXPECT_EQ(requests[1].type, 134);
  EXPECT_EQ(requests[1].nsiSp, 0x00C0FFEEu);
}

TEST(LocalPskConnection, DeviceMisbehaviours) {
  using Psk = LocalConnectResponder::Psk;
  // abortSent tells who ended the connect. When the device refuses, or the attempts run out, the
  // client stays quiet. When the client itself turns down a device for missing capabilities it
  // tells it so.
  struct Case {
    const char* name;
    Psk psk;
    bool silent;
    bool otherKeyId;
    int error;
    bool abortSent;
  } cases[] = {
      {"wrong key", Psk::wrongKey, false, false, tarvoerr::max_retransmissions, false},
      {"altered echo", Psk::alteredEcho, false, false, tarvoerr::challenge_failed, false},
      {"missing capabilities", Psk::missingCapabilities, false, false,
       tarvoerr::device_missing_capabilities, true},
      {"bad key id", Psk::badKeyId, false, false, tarvoerr::bad_key_id, false},
      {"unknown key id", Psk::normal, false, true, tarvoerr::bad_key_id, false},
      {"bad key", Psk::badKey, false, false, tarvoerr::bad_key, false},
      {"silence", Psk::normal, true, false, tarvoerr::max_retransmissions, false},
      // Logged and ignored: the step-1 requests run out.
      {"another connection id", Psk::wrongNsi, false, false, tarvoerr::max_retransmissions, false},
  };
  for (const auto& c : cases) {
    PskSetup setup;
    setup.behaviour.psk = c.psk;
    setup.behaviour.silent = c.silent;
    // The responder behaves normally here but knows another key id than the client names, so the
    // refusal is its own decision and not a scripted one.
    if (c.otherKeyId) setup.behaviour.pskId = bytes16(0x55);
    setup.device.setBehaviour(setup.behaviour);
    Sink<LocalPskOutcome> sink;
    auto connection =
        LocalPskConnection::create(setup.options, peerAt(setup.device), sink.callback());
    EXPECT_EQ(errorOf(sink.wait()), c.error) << c.name;
    // An abort has the same type as a step-1 request. The E flag and the notify code 0x800E set it
    // apart.
    auto abortSeen = [&] {
      for (const auto& r : setup.device.requests()) {
        if (r.type == 135 && r.flagE && r.notifyCode == 0x800E) return true;
      }
      return false;
    };
    // The abort is delivered once sent; the device may record it a moment later.
    if (c.abortSent) {
      EXPECT_TRUE(test::waitUntil(abortSeen, std::chrono::seconds(5))) << c.name;
    } else {
      EXPECT_FALSE(abortSeen()) << c.name;
    }
    auto requests = setup.device.requests();
    if (c.silent) {
      // A silent device is sent the three requests of step 1 and no abort after them.
      EXPECT_EQ(requests.size(), 3u) << c.name;
    }
  }
}

// Without a key there is nothing to set up a crypto context from, and without a connection id no
// request can be addressed. Both are reported through the callback and before the device hears
// anything.
TEST(LocalPskConnection, RefusesWithoutKeyOrConnectionId) {
  struct Case {
    bool psk;
    bool nsi;
    int error;
  } cases[] = {{false, true, tarvoerr::crypto_context_setup_failed},
               {true, false, tarvoerr::missing_client_peer_nsi}};
  for (const auto& c : cases) {
    PskSetup setup;
    if (!c.psk) setup.options.psk.reset();
    if (!c.nsi) setup.options.clientPeerNsi.reset();
    Sink<LocalPskOutcome> sink;
    auto connection =
        LocalPskConnection::create(setup.options, peerAt(setup.device), sink.callback());
    EXPECT_EQ(errorOf(sink.wait()), c.error);
    EXPECT_TRUE(setup.device.requests().empty());
  }
}

TEST(LocalPskConnection, DestroyingTheHandleAbortsAndCancels) {
  PskSetup setup;
  setup.behaviour.silent = true;
  setup.device.setBehaviour(setup.behaviour);
  // With five seconds between attempts, a second datagram that arrives soon after the reset is the
  // abort and not a retransmission.
  setup.options.retransmitIntervalMs = milliseconds(5000);
  Sink<LocalPskOutcome> sink;
  auto connection =
      LocalPskConnection::create(setup.options, peerAt(setup.device), sink.callback());
  ASSERT_TRUE(test::waitUntil([&] { return !setup.device.requests().empty(); }));
  connection.reset();
  EXPECT_EQ(errorOf(sink.wait()), tarvoerr::canceled);
  ASSERT_TRUE(test::waitUntil([&] { return setup.device.requests().size() == 2; }));
  // The device has not answered, so the abort can name only the client's half of the connection
  // id.
  auto abort = setup.device.requests()[1];
  EXPECT_TRUE(abort.flagE);
  EXPECT_EQ(abort.type, 135);
  EXPECT_EQ(abort.notifyCode, 0x800Eu);
  EXPECT_EQ(abort.nsiCp, 4711u);
}

TEST(LocalPskConnection, ReadsRepliesFromAnotherPort) {
  PskSetup setup;
  setup.behaviour.answerFromOtherPort = true;
  setup.device.setBehaviour(setup.behaviour);
  setup.options.retransmitIntervalMs = milliseconds(5000);
  Sink<LocalPskOutcome> sink;
  auto connection =
      LocalPskConnection::create(setup.options, peerAt(setup.device), sink.callback());
  const auto outcome = sink.wait();
  ASSERT_EQ(outcome.index(), 1u) << std::get<0>(outcome).message();
  // One request for each step: both replies were read although neither came from the port the
  // requests went to.
  EXPECT_EQ(setup.device.requests().size(), 2u);
}

std::size_t countType(const std::vector<LocalConnectResponder::Request>& requests,
                      std::uint8_t type, bool flagE = false) {
  std::size_t n = 0;
  // The E flag has to match as well, because an abort shares type 135 with step 1. By default
  // aborts are left out of the count.
  for (const auto& r : requests) n += r.type == type && r.flagE == flagE ? 1 : 0;
  return n;
}

// A device that answers step 1 and stays silent in step 2 gets exactly `maxAttempts` step-2
// requests (the count starts again for the step), then the attempt ends with 23.
TEST(LocalPskConnection, SilentSecondStepGetsItsOwnAttemptsThenMaxRetransmissions) {
  PskSetup setup;
  setup.behaviour.silentInStep2 = true;
  setup.device.setBehaviour(setup.behaviour);
  setup.options.retransmitIntervalMs = milliseconds(300);
  Sink<LocalPskOutcome> sink;
  auto connection =
      LocalPskConnection::create(setup.options, peerAt(setup.device), sink.callback());
  EXPECT_EQ(errorOf(sink.wait()), tarvoerr::max_retransmissions);
  const auto requests = setup.device.requests();
  // Step 2 gets three requests of its own, whatever step 1 used up.
  EXPECT_EQ(countType(requests, lc::kTypeConfirm), 3u);
  // Not an exact number: if the device's first answer takes longer than the 300 ms interval, step
  // 1 rightly sends again.
  EXPECT_GE(countType(requests, lc::kTypePsk), 1u);
  EXPECT_EQ(countType(requests, lc::kTypePsk, true), 0u) << "no abort after the limit";
}

// Dropping the handle during step 2 sends the abort with the device's whole connection id.
TEST(LocalPskConnection, AbortInTheSecondStepCarriesTheDevicesConnectionId) {
  PskSetup setup;
  setup.behaviour.silentInStep2 = true;
  setup.device.setBehaviour(setup.behaviour);
  setup.options.retransmitIntervalMs = milliseconds(5000);
  Sink<LocalPskOutcome> sink;
  auto connection =
      LocalPskConnection::create(setup.options, peerAt(setup.device), sink.callback());
  // Waiting for the confirm request makes sure that step 2 has begun, so the client knows the
  // device's id by the time the handle is dropped.
  ASSERT_TRUE(
      test::waitUntil([&] { return countType(setup.device.requests(), lc::kTypeConfirm) == 1; }));
  connection.reset();
  EXPECT_EQ(errorOf(sink.wait()), tarvoerr::canceled);
  ASSERT_TRUE(
      test::waitUntil([&] { return countType(setup.device.requests(), lc::kTypePsk, true) == 1; }));
  for (const auto& r : setup.device.requests()) {
    // The list also holds the normal requests of both steps; only the abort is examined here.
    if (!r.flagE) continue;
    EXPECT_EQ(r.type, lc::kTypePsk);
    EXPECT_EQ(r.notifyCode, 0x800Eu);
    EXPECT_EQ(r.nsiCp, 4711u);
    EXPECT_EQ(r.nsiSp, 0x00C0FFEEu);
    ASSERT_GT(r.bytes.size(), 9u);
    EXPECT_EQ(r.bytes[9], 2) << "header version";
  }
}

// Step-1 requests back to back (interval 0): when the device's answer is read, a step-1 timer
// has often fired already; it must neither send a step-1 request in step 2 nor take the
// step's place, so step 2 runs and succeeds.
TEST(LocalPskConnection, AFirstStepTimerThatFiresInTheSecondStepDoesNothing) {
  PskSetup setup;
  setup.behaviour.firstStep1Only = true;  // the device keeps the keys of one first step
  setup.device.setBehaviour(setup.behaviour);
  setup.options.retransmitIntervalMs = milliseconds(0);
  // With an interval of 0 the attempts go by as fast as they can be sent. Three of them would be
  // used up before the device could answer, so the limit is set far out of reach.
  setup.options.maxAttempts = 100000;
  Sink<LocalPskOutcome> sink;
  auto connection =
      LocalPskConnection::create(setup.options, peerAt(setup.device), sink.callback());
  const auto outcome = sink.wait();
  ASSERT_EQ(outcome.index(), 1u) << std::get<0>(outcome).message();
  // Dropping the handle first ends the client's part before the device's list is read.
  connection.reset();
  // In the order the device got them: no step-1 request after the first step-2 request.
  bool secondStep = false;
  for (const auto& r : setup.device.requests()) {
    if (r.type == lc::kTypeConfirm) secondStep = true;
    // Requests with the E flag are left out, since an abort has the step-1 type and would be
    // allowed at this point.
    if (secondStep && r.type == lc::kTypePsk && !r.flagE) {
      ADD_FAILURE() << "step-1 request during step 2";
      break;
    }
  }
}

// Top-level payload types of a request datagram, with the offset and length of each.
struct RawPayload {
  // The offset counts from the start of the datagram and the length includes the payload's four
  // header bytes, so the content begins at offset + 4.
  std::uint8_t type;
  std::size_t offset;
  std::size_t length;
};
std::vector<RawPayload> rawPayloads(const std::vector<std::uint8_t>& bytes) {
  std::vector<RawPayload> out;
  // Without a full 16-byte header there is no place where payloads could start.
  if (bytes.size() < 16) return out;
  // The top bit of byte 11 marks a header that is eight bytes longer, so the payloads begin at 24
  // instead of 16.
  std::size_t at = (bytes[11] & 0x80) != 0 ? 24 : 16;
  while (at + 4 <= bytes.size()) {
    // The length is stored high byte first: 0x00 0x11 is 17, so a payload at 16 is followed by one
    // at 33.
    const std::size_t length = (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    // A length below 4 cannot cover its own header, and 0 would keep the loop on the same spot for
    // ever. A payload that reaches past the end stops the walk too; those found before it are
    // kept.
    if (length < 4 || at + length > bytes.size()) break;
    out.push_back({bytes[at], at, length});
    at += length;
  }
  return out;
}

// The requests of both connects as the device receives them: header version 2, and a
// FINGERPRINT (0x4B: a kind byte and the first 16 bytes of the client's fingerprint) only when
// the device advertises a fingerprint (key 5) and the client has one.
TEST(LocalConnects, RequestsCarryVersion2AndAFingerprintOnlyWhenBothHaveOne) {
  std::array<std::uint8_t, 32> fingerprint;
  // Values from 0xD0 to 0xEF, all different, so that a wrong offset into the fingerprint shows in
  // the comparison below.
  for (int i = 0; i < 32; ++i) fingerprint[i] = static_cast<std::uint8_t>(0xD0 + i);
  struct Case {
    bool psk;
    bool deviceFingerprint;
    bool clientFingerprint;
  };
  const Case cases[] = {{false, true, true},  {false, true, false}, {false, false, true},
                        {true, true, true},   {true, true, false},  {true, false, true},
                        {false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "psk " << c.psk << ", device key 5 " << c.deviceFingerprint
                                      << ", client fingerprint " << c.clientFingerprint);
    PskSetup setup;
    setup.device.setBehaviour(setup.behaviour);
    setup.options.retransmitIntervalMs = milliseconds(5000);
    if (c.clientFingerprint) setup.options.clientFingerprint = fingerprint;
    MicroInfo info;
    // Key 6 is set in every case, so key 5 is the one thing that differs between the
    // advertisements.
    info.set(6, "1");
    if (c.deviceFingerprint) info.set(5, "ab:cd");
    if (c.psk) {
      Sink<LocalPskOutcome> sink;
      auto connection =
          LocalPskConnection::create(setup.options, peerAt(setup.device, info), sink.callback());
      // The connection and its sink end with this block. The device's list of requests stays and
      // is examined after it for both kinds.
      ASSERT_EQ(sink.wait().index(), 1u);
    } else {
      Sink<LocalUnencryptedOutcome> sink;
      auto connection = LocalUnencryptedConnection::create(
          setup.options, peerAt(setup.device, info), sink.callback());
      ASSERT_EQ(sink.wait().index(), 1u);
    }
    const auto requests = setup.device.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
      ASSERT_GT(r.bytes.size(), 9u);
      EXPECT_EQ(r.bytes[9], 2) << "type " << int{r.type};
    }
    const auto& first = requests.front();
    EXPECT_EQ(first.type, c.psk ? lc::kTypePsk : lc::kTypeConnect);
    std::vector<std::uint8_t> types;
    const RawPayload* found = nullptr;
    // Kept in a variable because found points into this vector and is used after the loop.
    const auto payloads = rawPayloads(first.bytes);
    for (const RawPayload& p : payloads) {
      types.push_back(p.type);
      if (p.type == 0x4B) found = &p;
    }
    const bool expected = c.deviceFingerprint && c.clientFingerprint;
    std::vector<std::uint8_t> expectedTypes =
        c.psk ? std::vector<std::uint8_t>{0x52, 0x3F, 0x4B, 0x3B, 0x32, 0x36}
              : std::vector<std::uint8_t>{0x35, 0x3F, 0x4B};
    // The lists above describe a request with a fingerprint. Taking the one entry out also checks
    // that the other payloads keep their order without it.
    if (!expected) expectedTypes.erase(std::find(expectedTypes.begin(), expectedTypes.end(), 0x4B));
    EXPECT_EQ(types, expectedTypes);
    if (expected && found) {
      // Kind byte, then the first 16 bytes of the SHA-256 fingerprint.
      ASSERT_EQ(found->length, 4u + 1u + 16u);
      // The 5 skips the four header bytes and the kind byte. Only half of the 32 bytes are sent,
      // and the length check above makes sure of that.
      EXPECT_TRUE(std::equal(fingerprint.begin(), fingerprint.begin() + 16,
                             first.bytes.begin() + found->offset + 5));
    }
  }
}

// ---- the choice of the connection kind

struct DiscoveryDouble {
  boost::system::error_code error;
  LocalDiscoveredPeer peer;
  std::optional<std::uint16_t> port;
  // Stands in for the network search: it notes the port it was asked for and calls the handler at
  // once, on the caller's thread and before returning. The handle it returns is empty because
  // there is nothing left to cancel. The function refers to this object, which must therefore
  // outlive the connection.
  LocalDiscoveryStarter starter() {
    return [this](const std::string&, std::uint16_t p, LocalDiscoveryHandler handler) {
      port = p;
      handler(error, peer);
      return std::shared_ptr<void>();
    };
  }
};

// Key 6 advertises a pre-shared-key connect and key 4 a plain one. A configured key decides first:
// with key 6 the result is of that kind, without it the connect fails instead of falling back to
// an unencrypted one. With no key configured, key 4 leads to the plain connect, and a device
// without key 4 is treated as legacy even if it offers key 6.
TEST(LocalConnection, ChoosesTheKindByAdvertisedKeys) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> keys;
    bool psk;
    // The index in the result: 0 an error, 1 a legacy device, 2 an unencrypted connection, 3 one
    // with a pre-shared key.
    std::size_t alternative;
    int error;
  } cases[] = {
      {"psk", {6}, true, 3, 0},
      {"psk and plain advertised, key configured", {4, 6}, true, 3, 0},
      {"plain", {4}, false, 2, 0},
      {"both advertised, no key", {4, 6}, false, 2, 0},
      {"legacy", {}, false, 1, 0},
      {"legacy though psk advertised", {6}, false, 1, 0},
      {"key configured, device without psk", {4}, true, 0, tarvoerr::psk_not_supported},
  };
  for (const auto& c : cases) {
    PskSetup setup;
    setup.device.setBehaviour(setup.behaviour);
    if (!c.psk) setup.options.psk.reset();
    // This port goes to the discovery and is checked below. The connect itself goes to the
    // endpoint that the discovery reports, so the two need not agree.
    setup.options.port = 1234;
    // A choice, not a timing: room for a slow answer on a busy machine.
    setup.options.retransmitIntervalMs = milliseconds(2000);
    MicroInfo info;
    for (auto key : c.keys) info.set(key, "1");
    DiscoveryDouble discovery;
    discovery.peer = peerAt(setup.device, info);
    Sink<LocalConnectionResult> sink;
    LocalConnection connection(setup.options, sink.callback(), discovery.starter());
    auto result = sink.wait();
    // This has to stop the test on a mismatch, because std::get on another alternative below would
    // throw.
    ASSERT_EQ(result.index(), c.alternative) << c.name;
    EXPECT_EQ(discovery.port, std::optional<std::uint16_t>(1234));
    if (c.alternative == 0) {
      EXPECT_EQ(std::get<0>(result).value(), c.error) << c.name;
    }
    if (c.alternative == 1) {
      EXPECT_EQ(std::get<1>(result).endpoint, setup.device.endpoint());
      EXPECT_TRUE(std::get<1>(result).info.empty());
    }
    if (c.alternative == 3) {
      EXPECT_EQ(std::get<3>(result).info, info);
    }
    // Neither outcome involves a connect exchange: a legacy device is handed back as it was
    // discovered, and the missing support is known from the advertised keys alone.
    if (c.error == tarvoerr::psk_not_supported || c.alternative == 1) {
      EXPECT_TRUE(setup.device.requests().empty()) << c.name;
    }
  }
}

TEST(LocalConnection, DiscoveryErrorsPassUnchanged) {
  const boost::system::error_code errors[] = {
      makeTarvoErrorCode(tarvoerr::device_not_found),
      boost::system::error_code(ECONNREFUSED, boost::system::system_category())};
  // One error from the library's own category and one from the system's. Comparing whole error
  // codes shows that the category is passed on as well as the number.
  for (const auto& error : errors) {
    DiscoveryDouble discovery;
    discovery.error = error;
    Sink<LocalConnectionResult> sink;
    LocalConnection connection(baseOptions(), sink.callback(), discovery.starter());
    auto result = sink.wait();
    ASSERT_EQ(result.index(), 0u);
    EXPECT_EQ(std::get<0>(result), error);
    // No port in the options: the configured device port (5570 by default).
    EXPECT_EQ(discovery.port, std::optional<std::uint16_t>(5570));
  }
}

// Set on the thread that runs the discovery handler, while it runs: a result posted elsewhere
// may arrive on another thread during that time without being "inside" the handler.
thread_local bool tlInDiscoveryHandler = false;

TEST(LocalConnection, LegacyResultNotFromInsideTheDiscoveryHandler) {
  LocalConnectResponder device;
  std::atomic<bool> calledInside{false};
  Sink<LocalConnectionResult> sink;
  auto inner = sink.callback();
  // Notes whether the call is nested in the discovery handler before passing the result on to the
  // sink.
  LocalConnectionCallback callback = [&](LocalConnectionResult r) {
    if (tlInDiscoveryHandler) calledInside = true;
    inner(std::move(r));
  };
  LocalDiscoveryStarter starter = [&](const std::string&, std::uint16_t,
                                      LocalDiscoveryHandler handler) {
    tlInDiscoveryHandler = true;
    // The handler runs here in the middle of the connection's start. A result delivered from
    // inside it would reach the owner while the handle is still being constructed.
    handler(boost::system::error_code(), peerAt(device));
    tlInDiscoveryHandler = false;
    return std::shared_ptr<void>();
  };
  auto options = baseOptions();
  options.port = 1;
  {
    // The inner block destroys the connection before the flag is read.
    LocalConnection connection(options, callback, starter);
    // The peer advertises no keys, so this is the legacy outcome, which needs no network exchange
    // and could most easily be delivered on the spot.
    EXPECT_EQ(sink.wait().index(), 1u);
  }
  EXPECT_FALSE(calledInside.load());
}

TEST(LocalConnection, DeletingTheHandleCancelsARunningConnection) {
  LocalConnectResponder device;
  LocalConnectResponder::Behaviour behaviour;
  behaviour.silent = true;
  device.setBehaviour(behaviour);
  MicroInfo info;
  // The advertised key makes this a connect that sends requests. Without it the device would count
  // as legacy, and there would be nothing running to cancel.
  info.set(MicroInfoKey::LOCAL_CONNECTION, "1");
  DiscoveryDouble discovery;
  discovery.peer = peerAt(device, info);
  auto options = baseOptions(milliseconds(5000));
  options.port = 1;
  Sink<LocalConnectionResult> sink;
  auto connection =
      std::make_unique<LocalConnection>(options, sink.callback(), discovery.starter());
  ASSERT_TRUE(test::waitUntil([&] { return !device.requests().empty(); }));
  // Discovery has long finished by now, so the cancel has to pass through to the connection that
  // was started after it.
  connection.reset();
  auto result = sink.wait();
  ASSERT_EQ(result.index(), 0u);
  EXPECT_EQ(std::get<0>(result).value(), tarvoerr::canceled);
}

// Without a free descriptor when they start (every socket(...) of the thread that starts them
// fails with EMFILE): the discovery, the unencrypted and the pre-shared-key connect each end at
// once with the system's error, never as a device that did not answer or one that stays silent.
TEST(LocalConnection, WithoutADescriptorEachAttemptReportsTheSystemsError) {
  PskSetup psk;
  const LocalDiscoveredPeer peer = peerAt(psk.device);
  const std::size_t sentBefore = psk.device.requests().size();

  Sink<LocalConnectionResult> discovered;
  Sink<LocalUnencryptedOutcome> unencrypted;
  Sink<LocalPskOutcome> shared;
  // The handles are declared outside the function below because a handle dropped at its end would
  // cancel its attempt, and the outcome would be that instead of the system's error.
  std::unique_ptr<LocalConnection> discovery;
  std::unique_ptr<LocalUnencryptedConnection> plain;
  std::unique_ptr<LocalPskConnection> keyed;
  // Only the starting thread goes without: the IO service's threads and the sanitizers' own
  // pipes keep theirs (a lowered descriptor limit starved them too).
  test::Refusals refusals;
  refusals.noDescriptor = true;
  const bool filtered = test::runUnder(refusals, [&] {
    // No discovery double is given here, so the connection's own discovery runs and has to ask for
    // a socket itself.
    discovery = std::make_unique<LocalConnection>(baseOptions(), discovered.callback());
    plain = LocalUnencryptedConnection::create(baseOptions(), peer, unencrypted.callback());
    keyed = LocalPskConnection::create(psk.options, peer, shared.callback());
  });
  // Without the filter the sockets would open as usual, and there would be no refusal to observe.
  if (!filtered) GTEST_SKIP() << "this system offers no seccomp filters";
  // The expected error carries the system category, so a library error that happened to have the
  // same number would not pass.
  const boost::system::error_code noDescriptor(EMFILE, boost::system::system_category());
  const LocalConnectionResult first = discovered.wait();
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), noDescriptor) << std::get<0>(first).message();
  const LocalUnencryptedOutcome second = unencrypted.wait();
  ASSERT_EQ(second.index(), 0u);
  EXPECT_EQ(std::get<0>(second), noDescriptor) << std::get<0>(second).message();
  const LocalPskOutcome third = shared.wait();
  ASSERT_EQ(third.index(), 0u);
  EXPECT_EQ(std::get<0>(third), noDescriptor) << std::get<0>(third).message();
  // Nothing was sent: no socket ever existed.
  EXPECT_EQ(psk.device.requests().size(), sentBefore);
  // One call for each attempt: none reported both its start error and a second outcome.
  EXPECT_EQ(discovered.calls + unencrypted.calls + shared.calls, 3);
}

}  // namespace
}  // namespace tarvo
