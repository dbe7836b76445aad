// Discovery against the fake device, inside a fresh network namespace whose only interface is
// loopback, so the requests reach nothing but the device.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>

#include "device/discovery_responder.h"
#include "device/fake_device.h"
#include "support/config_fixture.h"
#include "support/wait.h"
#include "util/discovery/discovery_utility.h"
#include "util/discovery/local_discovery.h"
#include "util/discovery/netns_util.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

namespace tarvo {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;
using testing::DiscoveryResponder;
using testing::FakeDevice;
using Clock = std::chrono::steady_clock;

// A device on 127.0.0.1 and a configuration with short discovery times.
struct LoopbackDevice {
  // The order matters: the responder is attached before the device starts, and the configuration
  // is written after it, because port 0 lets the system choose and the real number is known only
  // then. A test that needs other times passes "key=value" lines in extraConfig.
  explicit LoopbackDevice(DiscoveryResponder::Settings settings = {},
                          std::vector<std::string> extraConfig = {})
      : device(0, "127.0.0.1"), responder(std::move(settings)) {
    responder.attach(device);
    started = device.start();
    std::map<std::string, std::string> values = {{"localDiscoveryInterval", "50"},
                                                 {"localDiscoveryMaxRetries", "5"},
                                                 {"localDiscoveryTimeout", "600"},
                                                 {"uDevicePort", std::to_string(device.port())}};
    // The map holds one value for each key, so an extra line replaces the default:
    // "localDiscoveryTimeout=3000" turns 600 into 3000. The split is at the first '=', which
    // leaves later ones in the value.
    for (const std::string& line : extraConfig) {
      const std::size_t eq = line.find('=');
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::string lines;
    for (const auto& [key, value] : values) lines += key + "=" + value + "\n";
    config = std::make_unique<test::TestConfiguration>(lines);
  }

  // The device's thread calls into the responder: stop it before the responder goes.
  ~LoopbackDevice() { device.stop(); }

  FakeDevice device;
  DiscoveryResponder responder;
  // A constructor cannot use ASSERT, which returns from the function, so the result of start() is
  // kept for the test to assert before it relies on the port.
  bool started = false;
  // Held by pointer because it can be built only after the device's port is known.
  std::unique_ptr<test::TestConfiguration> config;
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
// test itself. It is variadic because commas in a lambda's braces would otherwise split it into
// several arguments. An ASSERT that fails inside the lambda leaves just the lambda, so tests put
// nothing after the macro that depends on it.
#define RUN_IN_FRESH_NETNS(...)                                          \
  do {                                                                   \
    std::string why_;                                                    \
    if (!test::runInFreshNetns(__VA_ARGS__, why_)) GTEST_SKIP() << why_; \
  } while (false)

TEST(DiscoveryLoopback, FindsTheDeviceWithItsInfo) {
  RUN_IN_FRESH_NETNS([] {
    DiscoveryResponder::Settings settings;
    settings.id = "112233445566";
    // Key 42 lies outside the run 1 to 6, and the comparison below expects it to come through with
    // the others.
    settings.info = {{1, "4.3.0"}, {2, "https://d.tarvo.invalid/"},
                     {3, "5571"},  {4, "1"},
                     {5, "ab:cd"}, {6, "0"},
                     {42, "extra"}};
    LoopbackDevice fake(settings);
    ASSERT_TRUE(fake.started) << fake.device.lastError();

    auto discovery = makeDiscoveryUtility(TarvoIoService::getIoService(), fake.device.port(), "*");
    LocalDiscoveredPeers peers;
    ASSERT_TRUE(discovery->discover(peers));
    ASSERT_EQ(peers.size(), 1u);
    const LocalDiscoveredPeer& peer = *peers.begin();
    EXPECT_EQ(peer.id, "112233445566");
    EXPECT_EQ(peer.kind, LocalDiscoveredPeer::MICRO_DEVICE);
    EXPECT_EQ(peer.endpoint, udp::endpoint(make_address_v4("127.0.0.1"), fake.device.port()));
    EXPECT_EQ(peer.localAddress, make_address_v4("127.0.0.1"));
    // Built from the same settings the device answers with, so a pair that is lost, added or
    // altered on the way makes the comparison fail.
    MicroInfo expected;
    for (const auto& [key, value] : settings.info) expected.set(key, value);
    EXPECT_EQ(peer.info, expected);
    EXPECT_EQ(fake.responder.lastName(), "*");
  });
}

TEST(DiscoveryLoopback, ExplicitAddressInTheReply) {
  RUN_IN_FRESH_NETNS([] {
    DiscoveryResponder::Settings settings;
    settings.address = make_address_v4("10.1.2.3").to_uint();
    settings.port = 7000;
    LoopbackDevice fake(settings);
    ASSERT_TRUE(fake.started);
    auto discovery = makeDiscoveryUtility(TarvoIoService::getIoService(), fake.device.port(), "*");
    LocalDiscoveredPeers peers;
    ASSERT_TRUE(discovery->discover(peers));
    EXPECT_EQ(peers.begin()->endpoint, udp::endpoint(make_address_v4("10.1.2.3"), 7000));
  });
}

TEST(DiscoveryLoopback, WildcardRunsToTheLimitAndNameEndsEarly) {
  RUN_IN_FRESH_NETNS([] {
    // A long time-out: a search by name that did not end early would show in its passes.
    LoopbackDevice fake({}, {"localDiscoveryTimeout=3000", "localDiscoveryInterval=100"});
    ASSERT_TRUE(fake.started);
    const auto wildcardStart = Clock::now();
    auto wildcard = makeDiscoveryUtility(TarvoIoService::getIoService(), fake.device.port(), "*");
    LocalDiscoveredPeers peers;
    ASSERT_TRUE(wildcard->discover(peers));
    // Five passes 100 ms apart are over long before 3000 ms, so this bound shows that a wildcard
    // search goes on listening after its last pass. It can't stop at the first reply, as more
    // devices may still answer.
    EXPECT_GE(Clock::now() - wildcardStart, std::chrono::milliseconds(3000));
    EXPECT_EQ(wildcard->passesSent(), 5);
    EXPECT_EQ(fake.responder.requests(), 5);
    EXPECT_EQ(wildcard->acceptedCount(), 5);  // one reply per pass, one peer
    EXPECT_EQ(peers.size(), 1u);

    // The responder's counter runs on across searches, so the second search is judged by the
    // difference.
    const int before = fake.responder.requests();
    auto byName = makeDiscoveryUtility(TarvoIoService::getIoService(), fake.device.port(),
                                       fake.responder.settings().id);
    const auto nameStart = Clock::now();
    ASSERT_TRUE(byName->discover(peers));
    EXPECT_LT(Clock::now() - nameStart, std::chrono::milliseconds(3000));
    // One pass is enough when the reply is quick. The second is allowed for a reply that takes
    // longer than the 100 ms interval on a busy machine.
    EXPECT_LE(byName->passesSent(), 2);
    EXPECT_EQ(fake.responder.lastName(), fake.responder.settings().id);
    EXPECT_LE(fake.responder.requests() - before, 2);
  });
}

TEST(DiscoveryLoopback, SecondReplyOfAnIdIsCountedNotKept) {
  RUN_IN_FRESH_NETNS([] {
    DiscoveryResponder::Settings settings;
    settings.mode = DiscoveryResponder::Mode::twice;
    // With a single pass there is one request, so the second accepted reply can only be the
    // device's duplicate and not the answer to a later pass.
    LoopbackDevice fake(settings, {"localDiscoveryMaxRetries=1"});
    ASSERT_TRUE(fake.started);
    auto discovery = makeDiscoveryUtility(TarvoIoService::getIoService(), fake.device.port(), "*");
    LocalDiscoveredPeers peers;
    ASSERT_TRUE(discovery->discover(peers));
    EXPECT_EQ(peers.size(), 1u);
    EXPECT_EQ(fake.responder.requests(), 1);  // one pass with MaxRetries 1
    EXPECT_EQ(discovery->passesSent(), 1);
    // acceptedCount() counts valid replies, not devices: two replies with one id give 2 here but a
    // single peer above.
    EXPECT_EQ(discovery->acceptedCount(), 2);
  });
}

TEST(DiscoveryLoopback, SilenceAndMalformedRepliesFindNothing) {
  using Mode = DiscoveryResponder::Mode;
  const Mode modes[] = {Mode::silent, Mode::short_reply, Mode::bad_header, Mode::id_unterminated,
                        Mode::oversized};
  RUN_IN_FRESH_NETNS([&] {
    // Each of the five modes costs a whole search, since a wildcard runs to its limit; 300 ms
    // keeps the total near 1.5 seconds.
    LoopbackDevice fake({}, {"localDiscoveryMaxRetries=2", "localDiscoveryTimeout=300"});
    ASSERT_TRUE(fake.started);
    for (const Mode mode : modes) {
      SCOPED_TRACE(static_cast<int>(mode));
      fake.responder.setMode(mode);
      // One responder serves all the modes, so its total is noted before each search.
      const int repliesBefore = fake.responder.replies();
      auto discovery =
          makeDiscoveryUtility(TarvoIoService::getIoService(), fake.device.port(), "*");
      LocalDiscoveredPeers peers;
      // A leftover entry shows that discover() empties the caller's set even when it finds
      // nothing.
      peers.insert(LocalDiscoveredPeer{"stale", 1, {}, {}, {}});
      EXPECT_FALSE(discovery->discover(peers));
      EXPECT_TRUE(peers.empty());
      EXPECT_EQ(discovery->acceptedCount(), 0);
      // Without this check a device that failed to answer would pass as one whose malformed
      // replies were rejected.
      if (mode != Mode::silent) {
        EXPECT_GT(fake.responder.replies(), repliesBefore);
      }
    }
  });
}

// An info map cut in its last pair keeps the pairs before it; a repeated key keeps the later
// value.
TEST(DiscoveryLoopback, CutOrRepeatedInfoIsReadUpToItsLastWholePair) {
  using Mode = DiscoveryResponder::Mode;
  struct Case {
    Mode mode;
    MicroInfo::Entries info;
  };
  // The other tests see "4.3.0" under key 1 in the default info. The second case repeats that key,
  // so "again" must take its place while key 6 stays as it was.
  const Case cases[] = {
      {Mode::value_unterminated, {{1, "4.3.0"}, {6, "1"}}},
      {Mode::duplicate_key, {{1, "again"}, {6, "1"}}},
  };
  RUN_IN_FRESH_NETNS([&] {
    LoopbackDevice fake({}, {"localDiscoveryMaxRetries=1"});
    ASSERT_TRUE(fake.started);
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.mode));
      fake.responder.setMode(c.mode);
      auto discovery =
          makeDiscoveryUtility(TarvoIoService::getIoService(), fake.device.port(), "012345678901");
      LocalDiscoveredPeers peers;
      ASSERT_TRUE(discovery->discover(peers));
      EXPECT_EQ(peers.begin()->info.entries(), c.info);
    }
  });
}

// A device that answers from another port than the discovery port is found, at the address
// and port its reply came from.
TEST(DiscoveryLoopback, ReplyFromAnotherPortIsFound) {
  RUN_IN_FRESH_NETNS([] {
    DiscoveryResponder responder;
    FakeDevice listening(0, "127.0.0.1");
    FakeDevice answering(0, "127.0.0.1");
    // The responder is not attached to either device; it only builds the reply. A request arrives
    // at one socket and the answer leaves through the other, so the sender's port differs from the
    // port that was asked.
    listening.addHandler({0, 0, 0, 1}, [&](FakeDevice&, const FakeDevice::Bytes&,
                                           const FakeDevice::Endpoint& sender) {
      answering.sendTo(sender, responder.reply(answering.port()));
    });
    // The answering device starts first, because the handler reads its port and sends through it
    // as soon as a request arrives.
    ASSERT_TRUE(answering.start());
    ASSERT_TRUE(listening.start());
    ASSERT_NE(answering.port(), listening.port());
    test::TestConfiguration config(
        {"localDiscoveryInterval=50", "localDiscoveryMaxRetries=2", "localDiscoveryTimeout=600"});
    auto discovery =
        makeDiscoveryUtility(TarvoIoService::getIoService(), listening.port(), "012345678901");
    LocalDiscoveredPeers peers;
    // The result is kept rather than asserted at once: a failed ASSERT would return before the
    // stop below, and the answering device, declared last, would be destroyed while the handler
    // could still run.
    const bool found = discovery->discover(peers);
    listening.stop();  // its handler uses the other device
    ASSERT_TRUE(found);
    EXPECT_EQ(peers.begin()->endpoint,
              udp::endpoint(make_address_v4("127.0.0.1"), answering.port()));
  });
}

TEST(DiscoveryLoopback, AsyncSearchReportsDeviceOrNotFound) {
  RUN_IN_FRESH_NETNS([] {
    LoopbackDevice fake;
    ASSERT_TRUE(fake.started);
    const std::string id = fake.responder.settings().id;

    struct Outcome {
      boost::system::error_code error;
      std::pair<std::string, MicroInfo> device;
    };
    // Turns the callback into a blocking call: it starts a search, waits for the first outcome and
    // returns it with the call counter, which the callback goes on updating afterwards.
    auto search = [&](const std::string& name) {
      // The counter and the promise are shared with the callback, so a late call after this lambda
      // has returned still finds them alive.
      auto calls = std::make_shared<std::atomic<int>>(0);
      auto promise = std::make_shared<std::promise<Outcome>>();
      auto future = promise->get_future();
      auto handle = discoverLocalDeviceAsync(
          name, fake.device.port(),
          [calls, promise](const boost::system::error_code& error,
                           const std::pair<std::string, MicroInfo>& device) {
            // Setting a promise twice throws, so just the first call sets it. Further calls are
            // merely counted, and show up in the checks at the end.
            if (++*calls == 1) promise->set_value(Outcome{error, device});
          });
      EXPECT_TRUE(handle);
      Outcome outcome = future.get();
      cancelLocalDiscovery(handle);  // after the end: nothing more happens
      return std::make_pair(outcome, calls);
    };

    auto [found, foundCalls] = search(id);
    EXPECT_FALSE(found.error);
    EXPECT_EQ(found.device.first, id);
    EXPECT_EQ(found.device.second.entries().at(1), "4.3.0");

    fake.responder.setMode(DiscoveryResponder::Mode::silent);
    auto [missing, missingCalls] = search(id);
    EXPECT_EQ(missing.error, makeTarvoErrorCode(tarvoerr::device_not_found));
    EXPECT_EQ(missing.error.message(), "Device not found");
    EXPECT_EQ(missing.device.first, "");
    EXPECT_TRUE(missing.device.second.empty());
    // Both counters are read last, so a stray second call from the first search has had the whole
    // of the second search in which to appear.
    EXPECT_EQ(foundCalls->load(), 1);
    EXPECT_EQ(missingCalls->load(), 1);
  });
}

TEST(DiscoveryLoopback, CancelEndsAtOnceWithWhatWasFound) {
  RUN_IN_FRESH_NETNS([] {
    // Without cancel this search would run for a minute.
    LoopbackDevice fake({}, {"localDiscoveryTimeout=60000"});
    ASSERT_TRUE(fake.started);

    // The callback runs while this thread waits, so the mutex guards the vector. Both are declared
    // before the search, whose callback refers to them.
    std::mutex mutex;
    std::vector<LocalDiscoveredPeers> calls;
    auto discovery = makeDiscoveryUtility(TarvoIoService::getIoService(), fake.device.port(), "*");
    discovery->start([&](const LocalDiscoveredPeers& peers) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(peers);
    });
    // Cancelling before a reply was accepted would leave nothing to report, and the check for one
    // peer below would fail.
    ASSERT_TRUE(test::waitUntil([&] { return discovery->acceptedCount() > 0; }));
    const auto cancelAt = Clock::now();
    cancelLocalDiscovery(discovery);
    // A repeated cancel and the finish() after it must not bring a second callback; the size check
    // on calls covers this.
    cancelLocalDiscovery(discovery);
    discovery->finish();
    ASSERT_TRUE(test::waitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !calls.empty();
    }));
    // Half of the 60 seconds the search would otherwise take: loose enough for a slow machine, yet
    // a search that ignored cancel would exceed it.
    EXPECT_LT(Clock::now() - cancelAt, std::chrono::seconds(30));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 1u);
    EXPECT_EQ(calls[0].begin()->id, fake.responder.settings().id);
  });
}

TEST(DiscoveryLoopback, CancelledSilentSearchStillCallsBackOnce) {
  RUN_IN_FRESH_NETNS([] {
    LoopbackDevice fake({}, {"localDiscoveryTimeout=60000"});
    ASSERT_TRUE(fake.started);
    fake.responder.setMode(DiscoveryResponder::Mode::silent);
    std::atomic<int> calls{0};
    boost::system::error_code error;
    std::mutex mutex;
    auto handle = discoverLocalDeviceAsync(
        "nobody", fake.device.port(),
        [&](const boost::system::error_code& e, const std::pair<std::string, MicroInfo>&) {
          std::lock_guard<std::mutex> lock(mutex);
          // The error is stored before the counter rises, so whoever sees the count at 1 can rely
          // on it.
          error = e;
          ++calls;
        });
    // Waiting for a request makes sure the cancel meets a search that is already under way.
    ASSERT_TRUE(test::waitUntil([&] { return fake.responder.requests() > 0; }));
    cancelLocalDiscovery(handle);
    ASSERT_TRUE(test::waitUntil([&] { return calls.load() == 1; }));
    // The counter reaches 1 while the callback still holds the mutex, so taking it here also waits
    // for the callback to leave that scope before the locals go away.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(error, makeTarvoErrorCode(tarvoerr::device_not_found));
  });
}

TEST(DiscoveryLoopback, DisabledDiscoverySendsNothing) {
  RUN_IN_FRESH_NETNS([] {
    LoopbackDevice fake({}, {"disableLocalDiscovery=1"});
    ASSERT_TRUE(fake.started);
    auto discovery = makeDiscoveryUtility(TarvoIoService::getIoService(), fake.device.port(), "*");
    LocalDiscoveredPeers peers;
    EXPECT_FALSE(discovery->discover(peers));
    EXPECT_TRUE(peers.empty());
    EXPECT_EQ(discovery->passesSent(), 0);
    // The device's own count confirms from the receiving end what passesSent() claims.
    EXPECT_EQ(fake.device.received(), 0);
  });
}

// With port 0 no pass is sent, so this test needs neither a device nor a namespace of its own.
TEST(DiscoveryLoopback, PortZeroReturnsAtOnce) {
  test::TestConfiguration config;
  auto discovery = makeDiscoveryUtility(TarvoIoService::getIoService(), 0, "*");
  LocalDiscoveredPeers peers;
  EXPECT_FALSE(discovery->discover(peers));
  EXPECT_EQ(discovery->passesSent(), 0);
}

TEST(DiscoveryLoopback, LongNameIsCut) {
  RUN_IN_FRESH_NETNS([] {
    LoopbackDevice fake({}, {"localDiscoveryMaxRetries=1", "localDiscoveryTimeout=300"});
    ASSERT_TRUE(fake.started);
    const std::string name(300, 'q');
    auto discovery = makeDiscoveryUtility(TarvoIoService::getIoService(), fake.device.port(), name);
    LocalDiscoveredPeers peers;
    EXPECT_FALSE(discovery->discover(peers));
    EXPECT_EQ(fake.responder.requests(), 1);
    EXPECT_EQ(fake.responder.lastName(), name.substr(0, 255));
    // Of the 300 characters 255 are kept; one more byte makes 256, and with the other 12 the
    // request measures 268.
    EXPECT_EQ(fake.responder.lastRequestSize(), 12u + 256u);
  });
}

TEST(DiscoveryLoopback, ListingReplacesTheCallersMap) {
  RUN_IN_FRESH_NETNS([] {
    LoopbackDevice fake;
    ASSERT_TRUE(fake.started);
    LocalDeviceMap devices;
    // A seeded entry tells replacing from merging: if results were added to the map, its size
    // would be 2.
    devices["old-device"].set(1, "1.0");
    // This call takes no port, so the fixture's uDevicePort value is what leads it to the fake
    // device.
    ASSERT_TRUE(discoverLocalDevices(devices));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.begin()->first, fake.responder.settings().id);
    EXPECT_EQ(devices.begin()->second.entries().at(6), "1");

    fake.responder.setMode(DiscoveryResponder::Mode::silent);
    // The map still holds the device found above, so this also shows that a failed listing clears
    // earlier results.
    EXPECT_FALSE(discoverLocalDevices(devices));
    EXPECT_TRUE(devices.empty());
  });
}

}  // namespace
}  // namespace tarvo
