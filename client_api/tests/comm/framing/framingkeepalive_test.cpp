#include "comm/framing/framingkeepalive.h"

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

}  // namespace
}  // namespace tarvo::test
