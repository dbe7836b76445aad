/*
 * Checks the handshake context by itself, with no network: how it answers the version bytes a peer
 * sends, how error causes turn into notify codes, what a new context starts with and how it
 * prints. The version rows build a configuration and a fresh context of their own, because
 * checkVersion changes the context it runs on; the later context tests take their configuration
 * from the fixture. The last test covers a free function that lowers log settings before they are
 * applied.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comm/handshake/facadecontextcpsp.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "support/config_fixture.h"

namespace tarvo {
namespace {

// One sequence of version bytes fed to one context. answers[i] is the result for seen[i], so both
// lists have the same length; the final values are read after the last byte.
struct VersionCase {
  const char* name;
  const char* configLine;  // nullptr: defaults
  std::uint8_t proposed;
  bool nullCrypto;
  std::vector<std::uint8_t> seen;
  // As the rows have it, 0 agrees, 1 takes over the peer's version, 2 falls back to version 2 and
  // 3 is a conflict, which also sets error cause 1.
  std::vector<int> answers;
  std::uint8_t finalVersion;
  int finalCause;
};

TEST(FacadeContext, CheckVersionAgreesChangesOrRecordsConflicts) {
  const VersionCase cases[] = {
      {"first 2 agrees", nullptr, 0, false, {2}, {0}, 2, 0},
      {"first 3 falls back to 2", nullptr, 0, false, {3}, {2}, 2, 0},
      {"first 1 falls back to 2", nullptr, 0, false, {1}, {2}, 2, 0},
      {"proposed 2, then 3 conflicts", nullptr, 2, false, {2, 3}, {0, 3}, 2, 1},
      {"proposed 1, peer changes to 2", nullptr, 1, false, {2, 2}, {1, 0}, 2, 0},
      {"proposed 2, unsupported 1", nullptr, 2, false, {1}, {3}, 1, 1},
      {"null crypto records nothing", nullptr, 2, true, {3, 2}, {2, 0}, 0, 0},
      // The configuration keeps only 0 and 2: a configured 1 means 2.
      {"configured 1 is read as 2", "protocolResponderVersion=1", 0, false, {2}, {0}, 2, 0},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before the context and kept until the row ends, so that the constructor and
    // checkVersion both run under this row's settings.
    auto configuration = c.configLine ? std::make_unique<test::TestConfiguration>(
                                            std::initializer_list<std::string>{c.configLine})
                                      : std::make_unique<test::TestConfiguration>();
    FacadeContextCP_SP context(1001, c.proposed);
    context.crypto()->initCodes(c.nullCrypto);
    std::vector<int> answers;
    for (std::uint8_t v : c.seen) answers.push_back(context.checkVersion(v));
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(context.version(), c.finalVersion);
    EXPECT_EQ(context.errorCause(), c.finalCause);
  }
}

TEST(FacadeContext, ErrorCausesBecomeNotifyCodes) {
  // Causes 1 to 10 are the known ones. 11 and -1 lie outside and fall to 0x8004, the code that
  // cause 2 has as well.
  const std::pair<int, std::uint32_t> cases[] = {
      {1, 0x8005}, {2, 0x8004}, {3, 0x8002}, {4, 0x8007},  {5, 0x8006},  {6, 0x8008},
      {7, 0x8009}, {8, 0x800B}, {9, 0x800C}, {10, 0x800D}, {11, 0x8004}, {-1, 0x8004},
  };
  for (const auto& [cause, code] : cases) {
    EXPECT_EQ(FacadeContext::notifyCodeForCause(cause), code) << cause;
  }
}

class FacadeContextConnectTest : public test::ConfiguredTest {};

TEST_F(FacadeContextConnectTest, StateNamesAndPrint) {
  EXPECT_EQ(FacadeContextConnect::stateName(1), "CP_SP::AWAIT_co_CP_REQ_SP_RSP");
  EXPECT_EQ(FacadeContextConnect::stateName(7), "CP_SP::unknown(7)");
  EXPECT_EQ(FacadeContextConnect::stateName(-1), "CP_SP::unknown(-1)");

  FacadeContextCP_SP context(1001, 2);
  std::ostringstream out;
  context.print(out);
  const std::string text = out.str();
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("ClientPeer: FacadeContextCP_SP:\n    nsi        = (1001.0.0)\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("    state      = CP_SP::IDLE\n"), std::string::npos);
  EXPECT_NE(text.find("    other_end  = private= "), std::string::npos);
}

TEST_F(FacadeContextConnectTest, StartsWithConfiguredRetransmissionAndDirectFallbackBits) {
  FacadeContextCP_SP context(1001, 2);
  EXPECT_EQ(context.retransmission().initialInterval(), 500u);
  EXPECT_EQ(context.retransmission().interval(), 500u);
  EXPECT_EQ(context.retransmission().maxCount(), 4u);
  EXPECT_EQ(context.async(), 1);
  EXPECT_EQ(context.proposedVersion(), 2);
  EXPECT_TRUE(context.capability().test(0));
  EXPECT_TRUE(context.capability().test(1));
  // The context's own async setting is 1 here, but no answer has come in yet, so the peer's flag
  // must still be false.
  EXPECT_FALSE(context.peerHasAsync());
  context.markFbU();
  context.markClU();
  EXPECT_TRUE(context.capability().test(9));
  EXPECT_TRUE(context.capability().test(10));
  PeerCapability out;
  EXPECT_TRUE(context.peerCapability(out));
  EXPECT_EQ(out, context.capability());
}

TEST_F(FacadeContextConnectTest, FailIsFinalAndKeepsTheRequest) {
  FacadeContextCP_SP context(1001, 2);
  // After fail() createRequest hands out null instead of a packet, so a failed context cannot
  // start another request.
  context.fail();
  EXPECT_EQ(context.state(), FacadeContextConnect::ERROR_CP_SP);
  EXPECT_EQ(context.createRequest(1, "device"), nullptr);
}

TEST(RemoteLogSetting, NeverSwitchesOnLevelsThatWritePacketContents) {
  const std::pair<const char*, const char*> cases[] = {
      {"*.debug", "*.debug"},
      {"DEFAULT.info", "DEFAULT.info"},
      {"*.warning", "*.warning"},
      {"*.trace", "*.debug"},
      {"PROTOCOL.verb2", "PROTOCOL.debug"},
      {"DEFAULT.user1", "DEFAULT.debug"},
      {"*.all", "*.debug"},
      {"*/TRACE", "*.debug"},
      {"DEFAULT.!trace", "DEFAULT.!trace"},  // switching off is harmless
      {"nonsense", "nonsense"},              // the log refuses it itself
  };
  // The module part is kept and only the level is lowered: PROTOCOL.verb2 gives PROTOCOL.debug.
  for (const auto& [setting, expected] : cases) {
    EXPECT_EQ(boundedRemoteLogSetting(setting), expected) << setting;
  }
}

}  // namespace
}  // namespace tarvo
