// Real broadcast: the discovering side in one namespace with two veth links, a fake device
// behind each link in a namespace of its own, its default route on the first link, and a
// point-to-point (tun) interface. Each request must leave by its own interface, and each reply
// arrive on the socket of that interface.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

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
// A 10.201.1.1/24 <-> B 10.201.1.2/24 and A 10.201.2.1/24 <-> C 10.201.2.2/24, A's default route
// via B, and in A the point-to-point tun interface "tdT<pid>" 10.201.3.1 peer 10.201.3.2, whose
// packets the test reads. Loopback stays down in A, so discovery there uses these three
// interfaces only. The second link has no broadcast address configured.
class DiscoveryBroadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::canUseNamespaces(why)) GTEST_SKIP() << why;
    const std::string pid = std::to_string(::getpid());
    a_ = "tdA" + pid;
    tun_ = "tdT" + pid;
    b_ = "tdB" + pid;
    c_ = "tdC" + pid;
    const std::vector<std::pair<Link, Link>> links = {
        {{a_, "vA1" + pid, "10.201.1.1/24"}, {b_, "vB" + pid, "10.201.1.2/24"}},
        // broadcast from the mask
        {{a_, "vA2" + pid, "10.201.2.1/24", false}, {c_, "vC" + pid, "10.201.2.2/24"}},
    };
    if (!namespaces_.build({a_, b_, c_}, links, why)) GTEST_SKIP() << why;
    const std::string commands[] = {
        "ip -n " + a_ + " route add default via 10.201.1.2",
        "ip -n " + a_ + " tuntap add dev " + tun_ + " mode tun",
        "ip -n " + a_ + " addr add 10.201.3.1 peer 10.201.3.2 dev " + tun_,
        "ip -n " + a_ + " link set " + tun_ + " up",
    };
    for (const std::string& command : commands) {
      if (!test::shell(command + " >/dev/null 2>&1")) {
        GTEST_SKIP() << "cannot set up namespaces: " << command;
      }
    }
  }

  void TearDown() override {
    devices_.clear();  // sockets first, then their namespaces
    if (tunFd_ >= 0) ::close(tunFd_);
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

  // Attaches to the tun interface from inside A (non-blocking reads of whole IPv4 packets).
  bool attachTun(std::string& why) {
    bool ok = test::runInNamedNetns(
        a_,
        [&] {
          tunFd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
          if (tunFd_ < 0) {
            why = std::string("open /dev/net/tun: ") + std::strerror(errno);
            return;
          }
          ifreq request{};
          request.ifr_flags = IFF_TUN | IFF_NO_PI;
          std::strncpy(request.ifr_name, tun_.c_str(), IFNAMSIZ - 1);
          if (::ioctl(tunFd_, TUNSETIFF, &request) != 0) {
            why = std::string("TUNSETIFF: ") + std::strerror(errno);
            ::close(tunFd_);
            tunFd_ = -1;
          }
        },
        why);
    return ok && tunFd_ >= 0;
  }

  // The UDP datagrams for port `port` that left by the tun interface so far, as
  // "source -> destination" texts.
  std::vector<std::string> tunDatagrams(std::uint16_t port) {
    std::vector<std::string> found;
    std::uint8_t packet[2048];
    for (;;) {
      const ssize_t size = ::read(tunFd_, packet, sizeof packet);
      if (size <= 0) break;
      if (static_cast<std::size_t>(size) < sizeof(iphdr) + sizeof(udphdr)) continue;
      iphdr ip;
      std::memcpy(&ip, packet, sizeof ip);
      if (ip.version != 4 || ip.protocol != IPPROTO_UDP) continue;
      udphdr udp;
      std::memcpy(&udp, packet + ip.ihl * 4, sizeof udp);
      if (ntohs(udp.dest) != port) continue;
      found.push_back(boost::asio::ip::address_v4(ntohl(ip.saddr)).to_string() + " -> " +
                      boost::asio::ip::address_v4(ntohl(ip.daddr)).to_string());
    }
    return found;
  }

  // The responder outlives the device, whose thread calls it.
  struct Entry {
    std::unique_ptr<DiscoveryResponder> responder;
    std::unique_ptr<FakeDevice> device;
  };
  std::string a_, b_, c_, tun_;
  int tunFd_ = -1;
  testing::VethNamespaces namespaces_;
  std::vector<std::unique_ptr<Entry>> devices_;
};

TEST_F(DiscoveryBroadcast, EachInterfaceFindsItsDevice) {
  DiscoveryResponder* deviceB = startDevice(b_, "device-behind-b");
  DiscoveryResponder* deviceC = startDevice(c_, "device-behind-c");
  std::string tunWhy;
  ASSERT_TRUE(attachTun(tunWhy)) << tunWhy;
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
  // Each device hears only its own link's requests (two passes, one socket each), also the one
  // on the link without the default route.
  EXPECT_EQ(deviceB->requests(), 2);
  EXPECT_EQ(deviceC->requests(), 2);
  // The point-to-point interface got its requests too, as limited broadcasts from its address.
  EXPECT_EQ(
      tunDatagrams(FakeDevice::kDefaultPort),
      (std::vector<std::string>{"10.201.3.1 -> 255.255.255.255", "10.201.3.1 -> 255.255.255.255"}));
}

}  // namespace
}  // namespace tarvo
