// The STUN classification of a host behind a real NAT router (network namespaces, root only),
// against coturn on the public side.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "comm/packet/payload_system_info.h"
#include "netns/namespace_turnserver.h"
#include "netns/nat_network_fixture.h"
#include "support/config_fixture.h"
#include "support/wait.h"
#include "util/stun/stun_client.h"

namespace tarvo::stun::test {
namespace {

using namespace std::chrono_literals;
using ::tarvo::testing::NamespaceIoService;
using ::tarvo::testing::NamespaceTurnserver;
using ::tarvo::testing::NatKind;
using ::tarvo::testing::NatNetwork;

// The port-preserving item of the statistics payload built from a result.
std::optional<bool> portPreservingItem(const StunClientResult& result) {
  PayloadSystemInfo payload;
  fillSystemInfo(payload, result);
  for (const auto& item : payload.items()) {
    // The cast yields null for items of other types, so the loop stops at the first
    // port-preserving item. A payload without one gives `nullopt`, which equals neither `true` nor
    // `false` and so fails the comparison in the test.
    if (auto found = std::dynamic_pointer_cast<system_info_items::StunPortPreserving>(item)) {
      return found->value() != 0;
    }
  }
  return std::nullopt;
}

// Adds a test configuration to the network fixture; it is made anew for each test and lives as
// long as the fixture object.
class StunBehindNat : public ::tarvo::testing::NatNetworkTest {
 protected:
  void SetUp() override {
    NatNetworkTest::SetUp();
    // A skip in the base set-up returns only from that function, so without this check the set-up
    // would carry on for a test that will not run.
    if (IsSkipped()) return;
    configuration_ = std::make_unique<tarvo::test::TestConfiguration>();
  }

  std::unique_ptr<tarvo::test::TestConfiguration> configuration_;
};

// Each case builds the network with another router, starts the server on the public side, runs one
// client on the inner host and compares its findings. Everything is taken down again before the
// next router is brought up.
TEST_F(StunBehindNat, ClassifiesTheRouterMapping) {
  struct Case {
    const char* name;
    NatKind nat;
    // For the port-changing router two verdicts are accepted. ADDRESS_DEPENDENT means the
    // alternate port saw the first mapping again; PORT_DEPENDENT means each of the endpoints saw a
    // different one.
    std::vector<StunMappingType> mappings;  // any of these
    bool portPreserving;
    std::uint8_t ipxFlags;
  };
  const Case cases[] = {
      {"endpoint-independent",
       NatKind::EndpointIndependent,
       {StunMappingType::INDEPENDENT},
       true,
       static_cast<std::uint8_t>(IpxNatType::Unknown)},
      {"port-changing",
       NatKind::PortChanging,
       {StunMappingType::ADDRESS_DEPENDENT, StunMappingType::PORT_DEPENDENT},
       false,
       static_cast<std::uint8_t>(IpxNatType::SymNAT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bringUp(c.nat, NatKind::EndpointIndependent, 0);
    NamespaceTurnserver server;
    std::string error;
    ASSERT_TRUE(server.start(network_->publicSide(), NatNetwork::serverAddress1(),
                             NatNetwork::serverAddress2(), &error))
        << error;
    {
      // Lives in an inner block, so it is gone before the server stops and the network is taken
      // down.
      NamespaceIoService host(network_->hostA());
      ASSERT_TRUE(host.ok(&error)) << error;
      StunClientSettings settings;
      settings.stunService = std::to_string(NamespaceTurnserver::kPort);
      settings.localAddressTarget = NatNetwork::serverAddress1().to_string();
      settings.localAddressPort = NamespaceTurnserver::kPort;
      // A numeric IPv4 text asked for IPv6 fails without any name server.
      settings.nat64Host = "127.0.0.1";
      std::mutex mutex;
      std::condition_variable changed;
      bool done = false;
      // A socket belongs to the network namespace it was opened in, so the client is created
      // through the host's service and not directly from the test.
      std::shared_ptr<StunClient> client = host.call([&] {
        return StunClient::create(
            host.io(), NatNetwork::serverAddress1().to_string(),
            [&] {
              std::lock_guard<std::mutex> guard(mutex);
              done = true;
              changed.notify_all();
            },
            settings);
      });
      {
        std::unique_lock<std::mutex> guard(mutex);
        // The predicate covers a callback that ran before the wait began; its notification alone
        // would be lost.
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return done; }));
      }
      StunClientResult result = client->getResult();
      EXPECT_TRUE(std::find(c.mappings.begin(), c.mappings.end(), result.mapping) !=
                  c.mappings.end())
          << result.mapping;
      // Only addresses are compared here; what the router did to the port is judged by
      // `portPreserving` below.
      EXPECT_EQ(result.localEndpoint.address(), NatNetwork::hostAAddress());
      EXPECT_EQ(result.mappedEndpoint.address(), NatNetwork::natAPublic());
      EXPECT_EQ(result.fastestServer, server.primary());
      EXPECT_EQ(result.portPreserving, c.portPreserving);
      // The same verdict has to survive the way into the statistics payload.
      EXPECT_EQ(portPreservingItem(result), std::optional<bool>(c.portPreserving));
      EXPECT_EQ(client->getIPX().flags(), c.ipxFlags);
      EXPECT_EQ(client->getIPX().globalEndpoint(), result.mappedEndpoint);
      // The client is stopped and released while the service it runs on still exists.
      client->stop();
      client.reset();
    }
    server.stop();
    network_->down();
  }
}

}  // namespace
}  // namespace tarvo::stun::test
