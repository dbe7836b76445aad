// Test helper: the library's side of a device world (testing/world) in the test's own process:
// its configuration for the world, the STUN client aimed at the world's double, and a session
// logged in with the world's client profile.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarvo {
class TarvoSession;
namespace testing {
class DeviceWorld;
}
}  // namespace tarvo

namespace tarvo::test {

// Short connect time-outs, the world's addresses and its discovery port (9 without one); a
// discovery waits `localDiscoveryTimeoutMs` (it ends at the first answer).
std::vector<std::string> worldClientConfiguration(const testing::DeviceWorld& world,
                                                  int localDiscoveryTimeoutMs = 300);
// Aims the STUN client at the world's STUN double on loopback.
void useWorldStun(const testing::DeviceWorld& world);
// Stores the world's client profile (under `password`) and its root in `dataDir` and logs a new
// session in with them (no teardown wait); empty, with a test failure, when the login fails.
std::shared_ptr<TarvoSession> loginWithWorldProfile(const std::string& dataDir,
                                                    const testing::DeviceWorld& world,
                                                    const std::string& password);

}  // namespace tarvo::test
