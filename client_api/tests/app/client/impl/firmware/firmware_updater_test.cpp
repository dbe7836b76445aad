// The firmware update service and its updater against the fake device on loopback: free ports,
// and the sender's hardware address given by the test in place of the kernel's table.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>

#include "app/client/impl/firmware/firmware_updater.h"
#include "app/client/impl/firmware/firmware_updater_service.h"
#include "app/client/impl/firmware/marshal.h"
#include "device/firmware_device.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tarvo {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using testing::DescriptorFields;
using testing::FirmwareDevice;

const char* const kDeviceMac = "02:00:00:00:0b:01";
const char* const kOtherMac = "02:00:00:00:0c:01";

// The term i * 13 alone repeats every 256 bytes and would make all 512-byte blocks alike. The slow
// term i / 509 shifts it, so byte 0 is 0 but byte 512 is 1, and a block lost, repeated or swapped
// shows in a comparison.
Bytes image(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
  return bytes;
}

std::uint32_t wordSum(const Bytes& area, bool bigEndian) {
  const BigEndianMarshal big;
  const LittleEndianMarshal little;
  const Marshal& marshal = bigEndian ? static_cast<const Marshal&>(big) : little;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 4 <= area.size(); i += 4) sum += marshal.readU32(area.data(), i);
  return sum;
}

// Devices on loopback addresses of their own (127.0.0.2, .3), all on one free TFTP port; the
// hardware-address table of the test knows each of them from the moment it was asked for a
// file, as the kernel learns a neighbour from the first exchange.
class FirmwareUpdaterLoopback : public test::FreshLogTest {
 protected:
  struct Device {
    std::unique_ptr<FirmwareDevice> double_;
    std::string mac;
    // Makes the lookup answer for this device before it has seen a packet.
    bool knownBeforeExchange = false;
  };

  // The service goes first: its lookup captures this fixture and reads `devices_`, so neither may
  // go away while an updater can still run.
  void TearDown() override {
    if (service_) service_->stop();
    service_.reset();
    devices_.clear();
    test::FreshLogTest::TearDown();
  }

  // The first device starts with port 0 and gets a free one. `serverPort_` keeps that port, so
  // later devices share it on other loopback addresses, as the updater has one server port for
  // all. Add the first device before `options()` is read.
  FirmwareDevice& addDevice(const std::string& address, const std::string& mac,
                            const FirmwareDevice::Knobs& knobs = {}) {
    auto device = std::make_unique<FirmwareDevice>(serverPort_, address);
    device->setKnobs(knobs);
    EXPECT_TRUE(device->start()) << device->lastError();
    serverPort_ = device->serverPort();
    // Taken before the move. Moving the unique_ptr leaves the device where it is, so the reference
    // stays valid until the map entry is removed.
    FirmwareDevice& result = *device;
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[make_address_v4(address)] = Device{std::move(device), mac};
    return result;
  }

  // Port 0 lets the system choose the announcement port, which the tests then read from the
  // updater. `serverPort_` and `replyWaitMs_` are copied here, so later changes do not reach these
  // options; the lookup reads `devices_` anew at each call.
  FirmwareUpdaterOptions options() {
    FirmwareUpdaterOptions o;
    o.announcementPort = 0;
    o.serverPort = serverPort_;
    o.replyWaitMs = replyWaitMs_;
    o.neighbourLookup = [this](const address_v4& address) -> std::optional<MacAddress> {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = devices_.find(address);
      if (found == devices_.end()) return std::nullopt;
      const Device& d = found->second;
      // A request the device leaves unanswered counts as well, which is how the silent sender
      // becomes known.
      if (!d.knownBeforeExchange && d.double_->packets() == 0) return std::nullopt;
      MacAddress mac{};
      parseMacAddress(d.mac, mac);
      return mac;
    };
    return o;
  }

  // Starts the service over an image file; waits until the updater listens.
  bool startService(const Bytes& content, const std::string& mac = kDeviceMac) {
    test::writeFile(dir_.file("image.bin"), std::string(content.begin(), content.end()));
    // An existing service is kept with the options it was made with, so a test can start it again.
    // Reset `service_` first when the port or the reply wait must change.
    if (!service_) service_ = std::make_shared<FirmwareUpdaterService>(options());
    if (!service_->start(dir_.file("image.bin"), mac)) return false;
    // The port reads 0 until the updater listens, and an announcement needs the real one.
    return test::waitUntil([&] { return service_->updater()->announcementPort() != 0; });
  }

  udp::endpoint updaterEndpoint() const {
    return udp::endpoint(address_v4::loopback(), service_->updater()->announcementPort());
  }

  // Waits until the updater's run has ended.
  bool ended() {
    return test::waitUntil([&] { return !service_->updater()->running(); });
  }

  test::TempDir dir_;
  std::uint16_t serverPort_ = 0;
  int replyWaitMs_ = 1000;
  // Guards `devices_` between `addDevice` and the lookup.
  std::mutex mutex_;
  std::map<address_v4, Device> devices_;
  std::shared_ptr<FirmwareUpdaterService> service_;
};

// The area starts at 0x400 + 0xC00 = 0x1000 and has 0xA000 bytes, so the device must get image
// bytes 0x1000 to 0xAFFF with only the checksum word replaced. For bootdata.bin the address in the
// table must be the one that goes with the byte order; for system.bin it is free within the area.
TEST_F(FirmwareUpdaterLoopback, TheAreaGoesToTheDeviceSealedWithItsChecksumWord) {
  const struct {
    const char* name;
    bool system;
    bool bigEndian;
    std::uint32_t checksumAddress;  // the area starts at 0x1000
  } cases[] = {
      {"little-endian bootdata.bin", false, false, 0x6028},
      {"big-endian bootdata.bin", false, true, 0xA400},
      {"big-endian system.bin", true, true, 0x6028},
      {"little-endian system.bin", true, false, 0x2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices_.clear();
    service_.reset();
    FirmwareDevice& device = addDevice("127.0.0.2", kDeviceMac);
    DescriptorFields fields;
    fields.bigEndian = c.bigEndian;
    fields.maxImageSize = 0x10000;
    fields.appSize = 0xA000;
    fields.appStartA = 0x400;
    fields.appStartB = 0xC00;
    fields.checksumAddress = c.checksumAddress;
    device.setFile(
        c.system ? "system.bin" : "bootdata.bin",
        c.system ? testing::makeSystemDescriptor(fields) : testing::makeBootdataDescriptor(fields));
    Bytes content = image(0xC000);
    // The checksum is computed with the slot's bytes included, so pattern bytes left here would
    // keep the final sum from being 0.
    for (std::uint32_t i = 0; i < 4; ++i) content[c.checksumAddress + i] = 0;  // the slot
    ASSERT_TRUE(startService(content));
    EXPECT_EQ(service_->state(), FirmwareState::waiting);
    ASSERT_TRUE(device.announce(updaterEndpoint()));
    ASSERT_TRUE(ended());
    EXPECT_EQ(service_->state(), FirmwareState::completed);
    EXPECT_EQ(service_->total(), 0xA000);
    ASSERT_TRUE(device.hasReceived("app.bin"));
    const Bytes app = device.received("app.bin");
    ASSERT_EQ(app.size(), 0xA000u);
    const std::size_t word = c.checksumAddress - 0x1000;
    EXPECT_EQ(Bytes(app.begin(), app.begin() + static_cast<std::ptrdiff_t>(word)),
              Bytes(content.begin() + 0x1000,
                    content.begin() + 0x1000 + static_cast<std::ptrdiff_t>(word)));
    // All that follows the word, up to the area's end at image offset 0x1000 + 0xA000 = 0xB000.
    // The image's last 0x1000 bytes must not be sent.
    EXPECT_EQ(Bytes(app.begin() + static_cast<std::ptrdiff_t>(word) + 4, app.end()),
              Bytes(content.begin() + 0x1000 + static_cast<std::ptrdiff_t>(word) + 4,
                    content.begin() + 0xB000));
    EXPECT_EQ(wordSum(app, c.bigEndian), 0u);
  }
}

// Refusals and failures, each with its state and reason, and no image sent.
TEST_F(FirmwareUpdaterLoopback, EveryRefusalEndsInItsStateAndReasonWithoutSendingTheImage) {
  // The area is 0x1000 to 0x2FFF. An image of 0xFFF bytes ends before its start, which gives
  // reason 2. A word at 0xFFC ends where the area begins and one at 0x2FFE would end at 0x3002,
  // both reason 5. The image limit is inclusive: 0x4000 passes and 0x4001 gives reason 3.
  DescriptorFields good;
  good.maxImageSize = 0x4000;
  good.appSize = 0x2000;
  good.appStartA = 0x1000;
  good.checksumAddress = 0x1010;
  // Changes a copy of `good`, so one case does not affect the next.
  const auto with = [&](auto change) {
    DescriptorFields f = good;
    change(f);
    return testing::makeSystemDescriptor(f);
  };
  Bytes shortFile = testing::makeSystemDescriptor(good);
  shortFile.resize(45);  // the checksum address needs 46
  const struct {
    const char* name;
    std::optional<Bytes> descriptor;  // as "system.bin"; none: the device has no descriptor
    std::size_t imageSize;
    FirmwareDevice::Knobs knobs;
    std::int32_t state;
    // The first value of the updater's last report; -1 goes with success, which has no reason.
    std::int32_t reason;
    bool sent;
  } cases[] = {
      {"image exactly maxImageSize", with([](auto&) {}), 0x4000, {}, 5, -1, true},
      {"image one byte longer", with([](auto&) {}), 0x4001, {}, 6, 3, false},
      {"image shorter than appStart", with([](auto&) {}), 0xFFF, {}, 6, 2, false},
      {"no descriptor", std::nullopt, 0x3000, {}, 6, 1, false},
      {"descriptor shorter than its fields", shortFile, 0x3000, {}, 6, 1, false},
      {"checksum word before the area",
       with([](auto& f) { f.checksumAddress = 0xFFC; }),
       0x3000,
       {},
       6,
       5,
       false},
      {"checksum word past the area",
       with([](auto& f) { f.checksumAddress = 0x2FFE; }),
       0x3000,
       {},
       6,
       5,
       false},
      {"empty area", with([](auto& f) { f.appSize = 0; }), 0x3000, {}, 6, 5, false},
      {"area above maxImageSize",
       with([](auto& f) { f.appSize = 0x4001; }),
       0x3000,
       {},
       6,
       5,
       false},
      {"huge area",
       with([](auto& f) {
         // Raised along with the size, so that the comparison with `maxImageSize` is not what
         // refuses this area.
         f.maxImageSize = 0xFFFFFFFF;
         f.appSize = 0xFFFFFFF0;
       }),
       0x3000,
       {},
       6,
       5,
       false},
      // RRQ and the final ACK of the 64-byte descriptor, then the write request.
      {"upload refused", with([](auto&) {}), 0x3000, {0, 0, 3}, 6, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices_.clear();
    service_.reset();
    FirmwareDevice& device = addDevice("127.0.0.2", kDeviceMac, c.knobs);
    if (c.descriptor) device.setFile("system.bin", *c.descriptor);
    ASSERT_TRUE(startService(image(c.imageSize)));
    ASSERT_TRUE(device.announce(updaterEndpoint()));
    ASSERT_TRUE(ended());
    EXPECT_EQ(service_->state(), c.state);
    // After a success `progress()` does not hold a reason, so it is compared for failures only.
    if (c.reason > 0) {
      EXPECT_EQ(service_->progress(), c.reason);  // the reason shows as progress
    }
    EXPECT_EQ(service_->updater()->lastValue1(), c.reason);
    EXPECT_EQ(device.hasReceived("app.bin"), c.sent);
    // The refused upload is left out, because its write request has to reach the device to be
    // refused.
    if (!c.sent && c.knobs.errorPacket == 0) {
      EXPECT_EQ(device.writeRequests(), 0);
    }
  }
  // The service can start again after a refusal.
  devices_.clear();
  // Reset here but not between the two starts below, so one and the same service goes from failed
  // to completed.
  service_.reset();
  FirmwareDevice& device = addDevice("127.0.0.2", kDeviceMac);
  device.setFile("system.bin", with([](auto& f) { f.appSize = 0; }));
  ASSERT_TRUE(startService(image(0x3000)));
  ASSERT_TRUE(device.announce(updaterEndpoint()));
  ASSERT_TRUE(ended());
  EXPECT_EQ(service_->state(), FirmwareState::failed);
  device.setFile("system.bin", with([](auto&) {}));
  ASSERT_TRUE(startService(image(0x3000)));
  ASSERT_TRUE(device.announce(updaterEndpoint()));
  ASSERT_TRUE(ended());
  EXPECT_EQ(service_->state(), FirmwareState::completed);
}

// The area is 0x1000 to 0x6FFF and the image ends at 0x2800. So 0x1800 bytes come from the image
// and the other 0x4800 are 0xFF, apart from the 4 bytes of the checksum word.
TEST_F(FirmwareUpdaterLoopback, AnImageShorterThanTheAreaIsFilledWith0xFF) {
  FirmwareDevice& device = addDevice("127.0.0.2", kDeviceMac);
  DescriptorFields f;
  f.maxImageSize = 0x8000;
  f.appSize = 0x3000;
  f.appStartA = 0x1000;
  f.checksumAddress = 0x1000;
  device.setFile("bootdata.bin", testing::makeBootdataDescriptor(f));  // word at 0x6028
  // The area must reach past the bootdata word at 0x6028. A size of 0x6000 ends it at 0x7000,
  // while 0x3000 would end it at 0x4000.
  f.appSize = 0x6000;
  device.setFile("bootdata.bin", testing::makeBootdataDescriptor(f));
  const Bytes content = image(0x2800);  // 0x1800 bytes of the area
  ASSERT_TRUE(startService(content));
  ASSERT_TRUE(device.announce(updaterEndpoint()));
  ASSERT_TRUE(ended());
  ASSERT_EQ(service_->state(), FirmwareState::completed);
  const Bytes app = device.received("app.bin");
  ASSERT_EQ(app.size(), 0x6000u);
  EXPECT_EQ(Bytes(app.begin(), app.begin() + 0x1800),
            Bytes(content.begin() + 0x1000, content.end()));
  for (std::size_t i = 0x1800; i < app.size(); ++i) {
    if (i >= 0x5028 && i < 0x502C) continue;  // the checksum word
    ASSERT_EQ(app[i], 0xFF) << "offset " << i;
  }
}

// The other sender announces first and must be turned away while the run goes on, so that the
// named device still gets its image. In the first case the lookup knows the sender before anything
// is asked of it; in the other two only a request makes its address known.
TEST_F(FirmwareUpdaterLoopback, OnlyTheDeviceNamedAtStartGetsTheImage) {
  const struct {
    const char* name;
    bool otherKnownBefore;  // the table knows the other sender before any exchange
    bool otherAnswers;      // the other sender serves a descriptor
  } cases[] = {
      {"known before the exchange", true, true},
      {"known from the descriptor download", false, true},
      {"silent other sender, resolved by the attempt", false, false},
  };
  DescriptorFields f;
  f.maxImageSize = 0x8000;
  f.appSize = 0x2000;
  f.appStartA = 0x1000;
  f.checksumAddress = 0x1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices_.clear();
    service_.reset();
    // The silent sender makes the updater wait for a reply that does not come, so that case uses a
    // shorter wait. It is set before `startService`, which copies it into the new service.
    replyWaitMs_ = c.otherAnswers ? 1000 : 300;
    FirmwareDevice& device = addDevice("127.0.0.2", kDeviceMac);
    FirmwareDevice::Knobs otherKnobs;
    otherKnobs.silent = !c.otherAnswers;
    FirmwareDevice& other = addDevice("127.0.0.3", kOtherMac, otherKnobs);
    // Written without the mutex, as no service exists at this point to run the lookup.
    devices_[make_address_v4("127.0.0.3")].knownBeforeExchange = c.otherKnownBefore;
    device.setFile("system.bin", testing::makeSystemDescriptor(f));
    other.setFile("system.bin", testing::makeSystemDescriptor(f));
    ASSERT_TRUE(startService(image(0x3000)));
    // Each case logs the same refusal, so a line left from the case before would satisfy the wait
    // below too early.
    capture->clear();
    ASSERT_TRUE(other.announce(updaterEndpoint()));
    ASSERT_TRUE(test::waitUntil(
        [&] { return capture->contains("127.0.0.3 is not the device 02:00:00:00:0b:01"); }));
    EXPECT_TRUE(service_->updater()->running());
    // A sender known beforehand is refused without being asked for a file; the others get at least
    // one read request.
    EXPECT_EQ(other.readRequests() > 0, !c.otherKnownBefore);
    ASSERT_TRUE(device.announce(updaterEndpoint()));
    ASSERT_TRUE(ended());
    EXPECT_EQ(service_->state(), FirmwareState::completed);
    EXPECT_TRUE(device.hasReceived("app.bin"));
    EXPECT_EQ(other.writeRequests(), 0);
  }
}

// The refusal comes from `start` itself, before an updater is made, so the state and the reason
// can be read only from the service.
TEST_F(FirmwareUpdaterLoopback, AStartWithoutAValidHardwareAddressStartsNothing) {
  for (const char* mac : {"", "not a mac", "ff:ff:ff:ff:ff:ff", "00:00:00:00:00:00"}) {
    SCOPED_TRACE(mac);
    EXPECT_FALSE(startService(image(0x100), mac));
    EXPECT_EQ(service_->state(), FirmwareState::failed);
    EXPECT_EQ(service_->progress(), FirmwareFailure::noDeviceAddress);
    EXPECT_FALSE(service_->updater());
  }
}

TEST_F(FirmwareUpdaterLoopback, AnImageThatCannotBeReadStartsNothing) {
  // Started directly, because `startService` would first write a readable image.
  service_ = std::make_shared<FirmwareUpdaterService>(options());
  EXPECT_FALSE(service_->start(dir_.file("missing.bin"), kDeviceMac));
  EXPECT_EQ(service_->state(), FirmwareState::imageNotUsable);
  EXPECT_FALSE(service_->start(dir_.path(), kDeviceMac));  // a folder
  EXPECT_EQ(service_->state(), FirmwareState::imageNotUsable);
  EXPECT_FALSE(service_->updater());
}

// No device is added, so no announcement comes and the run is still waiting when `stop()` is
// called.
TEST_F(FirmwareUpdaterLoopback, StopWhileWaitingForTheDeviceEndsAtOnceAsStopped) {
  ASSERT_TRUE(startService(image(0x100)));
  EXPECT_TRUE(firmwareStateRunning(service_->state()));
  const auto stoppedAt = std::chrono::steady_clock::now();
  service_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::milliseconds(500));
  // Checked without waiting, so `stop()` may return only after the run has ended.
  EXPECT_FALSE(service_->updater()->running());
  EXPECT_EQ(service_->state(), FirmwareState::aborted);
  EXPECT_FALSE(firmwareStateRunning(service_->state()));
}

// The silent device holds the updater in its wait for a reply, and the first read request shows
// that it has got there. The bound of 900 ms is below the full reply wait of 1000 ms, so the stop
// has to cut the wait short.
TEST_F(FirmwareUpdaterLoopback, StopDuringATransferEndsItAsStopped) {
  FirmwareDevice::Knobs knobs;
  knobs.silent = true;
  FirmwareDevice& device = addDevice("127.0.0.2", kDeviceMac, knobs);
  ASSERT_TRUE(startService(image(0x100)));
  ASSERT_TRUE(device.announce(updaterEndpoint()));
  ASSERT_TRUE(test::waitUntil([&] { return device.readRequests() >= 1; }));
  const auto stoppedAt = std::chrono::steady_clock::now();
  service_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::milliseconds(900));
  EXPECT_EQ(service_->state(), FirmwareState::aborted);
  EXPECT_EQ(device.readRequests(), 1);  // no fall-back to the other descriptor
}

TEST_F(FirmwareUpdaterLoopback, ASecondStartStopsTheFirstBeforeTheNewImageIsRead) {
  ASSERT_TRUE(startService(image(0x100)));
  // Held here so that the first updater's last state can still be read after the second start.
  const std::shared_ptr<FirmwareUpdater> first = service_->updater();
  // The second image cannot be read: its state 8 must be the last word, after the first
  // updater's 7.
  EXPECT_FALSE(service_->start(dir_.file("missing.bin"), kDeviceMac));
  EXPECT_FALSE(first->running());
  EXPECT_EQ(first->lastState(), FirmwareState::aborted);
  EXPECT_EQ(service_->state(), FirmwareState::imageNotUsable);
}

TEST_F(FirmwareUpdaterLoopback, AnAnnouncementPortInUseEndsTheRunAsASocketError) {
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t size = sizeof(address);
  // The zeroed address has port 0, so the system picks a free port and `getsockname` tells which
  // one.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
  FirmwareUpdaterOptions o = options();
  o.announcementPort = ntohs(address.sin_port);
  service_ = std::make_shared<FirmwareUpdaterService>(o);
  test::writeFile(dir_.file("image.bin"), "image");
  // The start itself succeeds; the port clash shows only in the state and reason the run ends
  // with.
  ASSERT_TRUE(service_->start(dir_.file("image.bin"), kDeviceMac));
  ASSERT_TRUE(ended());
  EXPECT_EQ(service_->state(), FirmwareState::failed);
  EXPECT_EQ(service_->progress(), FirmwareFailure::socketError);
  EXPECT_TRUE(capture->contains("firmware update ended by a socket error"));
  ::close(holder);
  // The port is free again: the next start waits for the device.
  ASSERT_TRUE(service_->start(dir_.file("image.bin"), kDeviceMac));
  // The service still has the same options, so it must now get the very port that was taken.
  ASSERT_TRUE(test::waitUntil([&] { return service_->updater()->announcementPort() != 0; }));
  EXPECT_EQ(service_->state(), FirmwareState::waiting);
}

// Records every report with the service's total after it, forwarding to the service.
class Recorder : public IProgressReporter {
 public:
  explicit Recorder(std::shared_ptr<FirmwareUpdaterService> service)
      : service_(std::move(service)) {}
  // Forwards before it reads the total, so the fourth number is the total as this report left it.
  // The service is called outside the lock, which covers only `seen_`.
  void report(std::int32_t state, std::int32_t value1, std::int32_t value2) override {
    service_->report(state, value1, value2);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({state, value1, value2, service_->total()});
  }
  std::vector<std::array<std::int32_t, 4>> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::shared_ptr<FirmwareUpdaterService> service_;
  mutable std::mutex mutex_;
  std::vector<std::array<std::int32_t, 4>> seen_;
};

// The updater runs directly, with the `Recorder` between it and a service that is never started
// and only turns reports into state, progress and total. Progress of the descriptor download has
// -1 as its second value and must leave the total at 0; the report of state 3, before the upload,
// sets it to 0x600.
TEST_F(FirmwareUpdaterLoopback, ProgressOfTheDescriptorDownloadLeavesTheTotalUnchanged) {
  FirmwareDevice& device = addDevice("127.0.0.2", kDeviceMac);
  DescriptorFields f;
  f.maxImageSize = 0x8000;
  f.appSize = 0x600;
  f.appStartA = 0;
  f.checksumAddress = 0;
  Bytes descriptor = testing::makeSystemDescriptor(f);
  descriptor.resize(1300);  // three blocks
  device.setFile("system.bin", descriptor);
  auto service = std::make_shared<FirmwareUpdaterService>(options());
  auto recorder = std::make_shared<Recorder>(service);
  auto updater = std::make_shared<FirmwareUpdater>(options());
  // Set before the start, so that the first report, state 1, is recorded too.
  updater->setReporter(recorder);
  const Bytes content = image(0x600);
  ASSERT_TRUE(
      updater->start(content.data(), static_cast<std::uint32_t>(content.size()), kDeviceMac));
  ASSERT_TRUE(test::waitUntil([&] { return updater->announcementPort() != 0; }));
  ASSERT_TRUE(device.announce(udp::endpoint(address_v4::loopback(), updater->announcementPort())));
  ASSERT_TRUE(test::waitUntil([&] { return !updater->running(); }));
  updater->stop();
  using Seen = std::array<std::int32_t, 4>;
  // Each row is the state, the two values and the service's total. The 1300 bytes of the
  // descriptor arrive as 512 + 512 + 276. The image of 0x600 = 1536 bytes is exactly three blocks;
  // TFTP ends such a transfer with an empty block, which brings no further report.
  const std::vector<Seen> expected = {
      {1, -1, -1, 0},         {2, -1, -1, 0},          {4, 512, -1, 0},
      {4, 1024, -1, 0},       {4, 1300, -1, 0},        {3, 0, 0x600, 0x600},
      {4, 512, 0x600, 0x600}, {4, 1024, 0x600, 0x600}, {4, 0x600, 0x600, 0x600},
      {5, -1, -1, 0x600},
  };
  EXPECT_EQ(recorder->seen(), expected);
  EXPECT_EQ(service->state(), FirmwareState::completed);
  // The -1 of the closing report must not replace the progress reached before it.
  EXPECT_EQ(service->progress(), 0x600);
}

// The running states are not one range: 1 to 4 run, 5 to 8 are the ends completed, failed, aborted
// and image not usable, and 9 runs again. A comparison such as state < 5 would miss 9 and take 0
// for running.
TEST(FirmwareStates, RunningStatesAreThoseOfAStartingServiceOrARunningUpdater) {
  const std::pair<std::int32_t, bool> cases[] = {
      {0, false}, {1, true},  {2, true},  {3, true}, {4, true},   {5, false},
      {6, false}, {7, false}, {8, false}, {9, true}, {10, false},
  };
  for (const auto& [state, running] : cases) {
    EXPECT_EQ(firmwareStateRunning(state), running) << state;
  }
}

}  // namespace
}  // namespace tarvo
