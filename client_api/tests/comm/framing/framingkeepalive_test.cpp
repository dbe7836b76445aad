#include "comm/framing/framingkeepalive.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "comm/framing/framingpacket.h"
#include "comm/framing/rendezvous_test_util.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tarvo::test {
namespace {

class FramingKeepAliveTest : public FramingTest {};

TEST_F(FramingKeepAliveTest, StartWarnsAboutOddLimitsAndDisablesOnZero) {
  struct Case {
    std::uint32_t interval;
    std::uint32_t timeout;
    bool warning;
    bool disabled;
  };
  const Case cases[] = {
      {5000, 13000, false, false}, {5000, 10000, true, false}, {5000, 50000, false, false},
      {5000, 50001, true, false},  {0, 13000, false, true},    {1000, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.timeout));
    LogCapture capture;
    auto keepAlive = FramingKeepAlive::create("(1.2.3)", std::weak_ptr<PacketFraming>());
    keepAlive->start(c.interval, c.timeout);
    EXPECT_EQ(capture.contains("keepAliveTimeOut and keepAliveInterval values may create"),
              c.warning);
    EXPECT_EQ(capture.contains("KeepAlive sending/checking disabled"), c.disabled);
    EXPECT_EQ(capture.contains("Start Packet Framing with KeepAlive-interval/timeout"),
              !c.disabled);
    keepAlive->stop();
    EXPECT_TRUE(keepAlive->stopped());
  }
}

TEST_F(FramingKeepAliveTest, StopsItselfWhenTheFramingIsGone) {
  auto keepAlive = FramingKeepAlive::create("(1.2.3)", std::weak_ptr<PacketFraming>());
  keepAlive->start(20, 100);
  // The first check finds both flags set from creation and sends nothing; the next one would
  // send counter 1 but finds no framing.
  ASSERT_TRUE(waitUntil([&] { return keepAlive->stopped(); }, 10s));
  EXPECT_EQ(keepAlive->counter(), 1u);
}

// Records when the keep-alive declares the framing inactive, instead of closing one.
class InactivityProbe : public FramingKeepAlive {
 public:
  static std::shared_ptr<InactivityProbe> make() {
    return std::shared_ptr<InactivityProbe>(new InactivityProbe());
  }
  std::optional<std::chrono::steady_clock::time_point> timedOutAt() {
    std::lock_guard<std::mutex> guard(mutex_);
    return timedOutAt_;
  }

 private:
  InactivityProbe() : FramingKeepAlive("(1.2.3)", std::weak_ptr<PacketFraming>()) {}
  void notifyTick() override {}
  void notifyTimeout() override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!timedOutAt_) timedOutAt_ = std::chrono::steady_clock::now();
  }
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> timedOutAt_;
};

// The inactivity rule: a steady trickle of received packets keeps the framing open across
// several time-outs; once it goes silent, it is declared inactive no sooner than the time-out
// after the last packet (and not the first, longer wait after start).
TEST_F(FramingKeepAliveTest, ClosesOnlyATimeOutAfterTheLastReceivedPacket) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTimeout = 800ms;
  auto probe = InactivityProbe::make();
  // The long interval keeps the sending side quiet (its first check finds both flags set).
  probe->start(60000, static_cast<std::uint32_t>(kTimeout.count()));
  const Clock::time_point trickleEnd = Clock::now() + 3 * kTimeout;
  Clock::time_point lastPacket = Clock::now();
  while (Clock::now() < trickleEnd) {
    lastPacket = Clock::now();
    probe->packetReceived();
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_FALSE(probe->timedOutAt()) << "closed during a steady trickle";
  ASSERT_TRUE(waitUntil([&] { return probe->timedOutAt().has_value(); }, 20s));
  const auto silence = *probe->timedOutAt() - lastPacket;
  EXPECT_GE(silence, kTimeout);
  // Well before the first wait after start would have run out.
  EXPECT_LT(silence, std::chrono::milliseconds(FramingKeepAlive::kFirstTimeoutMinimum));
  probe->stop();
}

}  // namespace
}  // namespace tarvo::test
