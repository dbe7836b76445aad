// The updater with its real ports (22022 for the announcement, 69 for TFTP) and the kernel's
// neighbour table: the updater in namespace A, the device in B and a second device with
// another hardware address in C, each joined to A by a veth pair. Root only.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>

#include "app/client/impl/firmware/firmware_updater_service.h"
#include "app/client/impl/firmware/mac_address.h"
#include "device/firmware_device.h"
#include "netns/netns_run.h"
#include "netns/veth_namespaces.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tarvo {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;
using testing::FirmwareDevice;
using Link = testing::VethNamespaces::End;

const char* const kDeviceMac = "02:00:00:00:0b:01";
const char* const kOtherMac = "02:00:00:00:0c:01";

class FirmwareOnALink : public test::FreshLogTest {
 protected:
  void SetUp() override {
    test::FreshLogTest::SetUp();
    std::string why;
    if (!testing::canUseNamespaces(why)) {
      std::cout << "Skipping: " << why << std::endl;
      GTEST_SKIP() << why;
    }
    const std::string pid = std::to_string(::getpid());
    a_ = "tfA" + pid;
    b_ = "tfB" + pid;
    c_ = "tfC" + pid;
    const std::vector<std::pair<Link, Link>> links = {
        {{a_, "fA1" + pid, "10.202.1.1/24"}, {b_, "fB" + pid, "10.202.1.2/24", true, kDeviceMac}},
        {{a_, "fA2" + pid, "10.202.2.1/24"}, {c_, "fC" + pid, "10.202.2.2/24", true, kOtherMac}},
    };
    if (!namespaces_.build({a_, b_, c_}, links, why)) {
      std::cout << "Skipping: " << why << std::endl;
      GTEST_SKIP() << why;
    }
  }

  void TearDown() override {
    if (service_) service_->stop();
    devices_.clear();  // sockets first, then their namespaces
    namespaces_.down();
    test::FreshLogTest::TearDown();
  }

  // A device serving `descriptor` as "system.bin" on port 69 of every address of `ns`.
  FirmwareDevice& startDevice(const std::string& ns, const std::vector<std::uint8_t>& descriptor) {
    devices_.push_back(std::make_unique<FirmwareDevice>(69));
    FirmwareDevice& device = *devices_.back();
    device.setFile("system.bin", descriptor);
    bool started = false;
    std::string why;
    EXPECT_TRUE(testing::runInNamedNetns(
        ns, [&] { started = device.start(); }, why))
        << why;
    EXPECT_TRUE(started) << device.lastError();
    return device;
  }

  std::string a_, b_, c_;
  testing::VethNamespaces namespaces_;
  std::vector<std::unique_ptr<FirmwareDevice>> devices_;
  std::shared_ptr<FirmwareUpdaterService> service_;
};

TEST_F(FirmwareOnALink, TheImageGoesOnlyToTheDeviceWithTheHardwareAddressGiven) {
  testing::DescriptorFields fields;
  fields.maxImageSize = 0x8000;
  fields.appSize = 0x2000;
  fields.appStartA = 0x1000;
  fields.checksumAddress = 0x1000;
  const std::vector<std::uint8_t> descriptor = testing::makeSystemDescriptor(fields);
  FirmwareDevice& device = startDevice(b_, descriptor);
  FirmwareDevice& other = startDevice(c_, descriptor);

  test::TempDir dir;
  test::writeFile(dir.file("image.bin"), std::string(0x3000, '\x5a'));
  service_ = std::make_shared<FirmwareUpdaterService>();  // ports 22022 and 69, kernel table
  bool started = false;
  std::string why;
  // The updater's thread starts inside A and stays there.
  ASSERT_TRUE(testing::runInNamedNetns(
      a_, [&] { started = service_->start(dir.file("image.bin"), kDeviceMac); }, why))
      << why;
  ASSERT_TRUE(started);
  ASSERT_TRUE(test::waitUntil([&] { return service_->updater()->announcementPort() == 22022; }));

  ASSERT_TRUE(other.announce(udp::endpoint(make_address_v4("10.202.2.1"), 22022)));
  ASSERT_TRUE(test::waitUntil(
      [&] { return capture->contains("10.202.2.2 is not the device 02:00:00:00:0b:01"); }));
  EXPECT_TRUE(service_->updater()->running());

  ASSERT_TRUE(device.announce(udp::endpoint(make_address_v4("10.202.1.1"), 22022)));
  ASSERT_TRUE(test::waitUntil([&] { return !service_->updater()->running(); }));
  EXPECT_EQ(service_->state(), FirmwareState::completed);
  EXPECT_EQ(device.received("app.bin").size(), 0x2000u);
  EXPECT_EQ(other.writeRequests(), 0);

  // The table the updater read: the device is known by its own address on link A-B.
  std::optional<MacAddress> seen;
  ASSERT_TRUE(testing::runInNamedNetns(
      a_, [&] { seen = kernelNeighbour(make_address_v4("10.202.1.2")); }, why));
  ASSERT_TRUE(seen);
  EXPECT_EQ(macAddressText(*seen), kDeviceMac);
}

}  // namespace
}  // namespace tarvo
