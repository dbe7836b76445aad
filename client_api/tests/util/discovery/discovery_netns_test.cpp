// Real broadcast: the discovering side in one namespace with two veth links, a fake device
// behind each link in a namespace of its own. Each request must leave by its own interface,
// and each reply arrive on the socket of that interface.
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>

#include "device/discovery_responder.h"
#include "device/fake_device.h"
#include "netns/veth_namespaces.h"
#include "support/config_fixture.h"
#include "util/discovery/discovery_utility.h"
#include "util/discovery/netns_util.h"
#include "util/tarvo_io_service.h"

namespace tarvo {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;
using testing::DiscoveryResponder;
using testing::FakeDevice;
using Link = testing::VethNamespaces::End;

// Namespaces "tdA<pid>" (client), "tdB<pid>" and "tdC<pid>" (devices) with the links
// A 10.201.1.1/24 <-> B 10.201.1.2/24 and A 10.201.2.1/24 <-> C 10.201.2.2/24. Loopback stays
// down in A, so discovery there uses the two links only. The second link has no broadcast
// address configured.
class DiscoveryBroadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::canUseNamespaces(why)) GTEST_SKIP() << why;
    const std::string pid = std::to_string(::getpid());
    a_ = "tdA" + pid;
    b_ = "tdB" + pid;
    c_ = "tdC" + pid;
    const std::vector<std::pair<Link, Link>> links = {
        {{a_, "vA1" + pid, "10.201.1.1/24"}, {b_, "vB" + pid, "10.201.1.2/24"}},
        // broadcast from the mask
        {{a_, "vA2" + pid, "10.201.2.1/24", false}, {c_, "vC" + pid, "10.201.2.2/24"}},
    };
    if (!namespaces_.build({a_, b_, c_}, links, why)) GTEST_SKIP() << why;
  }

  void TearDown() override {
    devices_.clear();  // sockets first, then their namespaces
    namespaces_.down();
  }

  // Starts a device with `id` on the default port inside namespace `ns`.
  DiscoveryResponder* startDevice(const std::string& ns, const std::string& id) {
    auto entry = std::make_unique<Entry>();
    DiscoveryResponder::Settings settings;
    settings.id = id;
    settings.info = {{1, "4.3.0"}, {2, id}};
    entry->responder = std::make_unique<DiscoveryResponder>(settings);
    entry->device = std::make_unique<FakeDevice>();  // 5570 on every interface of ns
    entry->responder->attach(*entry->device);
    bool started = false;
    std::string why;
    EXPECT_TRUE(test::runInNamedNetns(
        ns, [&] { started = entry->device->start(); }, why))
        << why;
    EXPECT_TRUE(started) << entry->device->lastError();
    devices_.push_back(std::move(entry));
    return devices_.back()->responder.get();
  }

  // The responder outlives the device, whose thread calls it.
  struct Entry {
    std::unique_ptr<DiscoveryResponder> responder;
    std::unique_ptr<FakeDevice> device;
  };
  std::string a_, b_, c_;
  testing::VethNamespaces namespaces_;
  std::vector<std::unique_ptr<Entry>> devices_;
};

TEST_F(DiscoveryBroadcast, EachInterfaceFindsItsDevice) {
  DiscoveryResponder* deviceB = startDevice(b_, "device-behind-b");
  DiscoveryResponder* deviceC = startDevice(c_, "device-behind-c");
  test::TestConfiguration config(
      {"localDiscoveryInterval=50", "localDiscoveryMaxRetries=2", "localDiscoveryTimeout=500"});

  LocalDiscoveredPeers peers;
  bool found = false;
  std::string why;
  ASSERT_TRUE(test::runInNamedNetns(
      a_,
      [&] {
        auto discovery =
            makeDiscoveryUtility(TarvoIoService::getIoService(), FakeDevice::kDefaultPort, "*");
        found = discovery->discover(peers);
      },
      why))
      << why;
  ASSERT_TRUE(found);
  ASSERT_EQ(peers.size(), 2u);
  const LocalDiscoveredPeer& b = *peers.begin();
  const LocalDiscoveredPeer& c = *std::next(peers.begin());
  EXPECT_EQ(b.id, "device-behind-b");
  EXPECT_EQ(b.endpoint, udp::endpoint(make_address_v4("10.201.1.2"), FakeDevice::kDefaultPort));
  EXPECT_EQ(b.localAddress, make_address_v4("10.201.1.1"));
  EXPECT_EQ(b.info.entries().at(2), "device-behind-b");
  EXPECT_EQ(c.id, "device-behind-c");
  EXPECT_EQ(c.endpoint, udp::endpoint(make_address_v4("10.201.2.2"), FakeDevice::kDefaultPort));
  EXPECT_EQ(c.localAddress, make_address_v4("10.201.2.1"));
  // Each device hears only its own link's requests: two passes, one socket each.
  EXPECT_EQ(deviceB->requests(), 2);
  EXPECT_EQ(deviceC->requests(), 2);
}

}  // namespace
}  // namespace tarvo
