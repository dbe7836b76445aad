/*
 * Checks how fillSystemInfo turns the result of a STUN probe into the items of a system-info
 * payload. A result is set up field by field and filled into a payload, which is then read back
 * through the ids, the JSON and the encoded bytes of its items. Positions matter: the tests
 * address items by index, and a missing-firewall outcome that is not set leaves no item, which
 * moves the later ones down by one.
 */
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "comm/packet/payload_system_info.h"
#include "packet_test_util.h"
#include "util/buffer.h"
#include "util/stun/stun_client_result.h"

namespace tarvo::test {
namespace {

using stun::StunClientResult;

// Takes each id from the encoded item, where it is the first byte.
std::vector<unsigned> itemIds(const PayloadSystemInfo& payload) {
  std::vector<unsigned> ids;
  for (const auto& item : payload.items()) {
    OBufferOwner out(item->length());
    EXPECT_TRUE(item->encode(out));
    ids.push_back(out.data().at(0));
  }
  return ids;
}

TEST(FillSystemInfo, AppendsTheProbeResultInItsFixedOrder) {
  StunClientResult result;
  result.mapping = stun::StunMappingType::PORT_DEPENDENT;
  result.filtering = stun::StunFilteringType::ADDRESS_DEPENDENT;
  result.missingFirewall = true;
  result.portPreserving = true;
  result.hairpin = false;
  result.genericNatAlg = true;
  result.globalIpChanges = false;
  result.nat64.present = true;
  result.nat64.predictable = false;
  result.dnsLatencyMs = 0x01020304;
  result.udpLatencyMs = 42;

  PayloadSystemInfo payload;
  fillSystemInfo(payload, result);
  EXPECT_EQ(itemIds(payload), (std::vector<unsigned>{3, 4, 5, 6, 7, 8, 10, 9, 1, 2}));
  EXPECT_EQ(encoded(payload), hex("4A 00 00 28"
                                  "03 03 06  04 03 03  05 03 01  06 03 01  07 03 00"
                                  "08 03 01  0A 03 00  09 03 02"
                                  "01 06 01 02 03 04  02 06 00 00 00 2A"));
  EXPECT_EQ(payload.items()[7]->toJson().asString(), "UNPREDICTABLE");

  // Without a missing-firewall outcome there is no item 5; what was there stays.
  result.missingFirewall.reset();
  // Filling again appends, so the payload holds 10 + 9 = 19 items, the new ones from index 10 on.
  fillSystemInfo(payload, result);
  const std::vector<unsigned> ids = itemIds(payload);
  ASSERT_EQ(ids.size(), 19U);
  EXPECT_EQ(std::vector<unsigned>(ids.begin() + 10, ids.end()),
            (std::vector<unsigned>{3, 4, 6, 7, 8, 10, 9, 1, 2}));
}

TEST(FillSystemInfo, Nat64FlagsGiveItsType) {
  // predictable counts only when present is set; without it both values give NOT_PRESENT.
  struct Case {
    bool present;
    bool predictable;
    const char* name;
  };
  const Case cases[] = {{false, false, "NOT_PRESENT"},
                        {false, true, "NOT_PRESENT"},
                        {true, false, "UNPREDICTABLE"},
                        {true, true, "PREDICTABLE"}};
  for (const Case& c : cases) {
    StunClientResult result;
    result.nat64.present = c.present;
    result.nat64.predictable = c.predictable;
    PayloadSystemInfo payload;
    fillSystemInfo(payload, result);
    // missingFirewall starts out unset, so item 5 is absent and nat64 sits at index 6 instead of
    // 7.
    ASSERT_EQ(payload.items().size(), 9U);
    EXPECT_EQ(payload.items()[6]->name(), "nat64");
    EXPECT_EQ(payload.items()[6]->toJson().asString(), c.name) << c.present << c.predictable;
  }
}

}  // namespace
}  // namespace tarvo::test
