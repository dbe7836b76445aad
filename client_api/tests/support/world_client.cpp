/*
 * Connects a test's client side to a simulated device world. The configuration lines and the STUN
 * settings point the library at the world's ports on this machine, and the login helper writes the
 * world's profile and root to disk before it opens a session on them. A test that needs discovery
 * or STUN has to apply those two parts itself, because the login helper does neither.
 */
#include "support/world_client.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "app/client/impl/session/tarvo_session.h"
#include "app/clientpeer/clientpeer.h"
#include "framework/automatalist.h"
#include "support/stored_profile.h"
#include "util/stun/stun_client.h"
#include "world/device_world.h"

namespace tarvo::test {

std::vector<std::string> worldClientConfiguration(const testing::DeviceWorld& world,
                                                  int localDiscoveryTimeoutMs) {
  std::vector<std::string> lines = {
      "clientPeerWorkers=2",
      "clientWebServicePort=0",
      "disableReachabilityProbe=1",
      "timeoutCP=150",
      "maxRetransSP=4",
      "rendezvousTimeout=1500",
      "localDiscoveryTimeout=" + std::to_string(localDiscoveryTimeoutMs),
      "localDiscoveryInterval=50",
      "localDiscoveryMaxRetries=1",
      "uDevicePort=" +
          std::to_string(world.discoveryPort() != 0 ? world.discoveryPort() : std::uint16_t{9})};
  for (const auto& line : world.configurationLines()) lines.push_back(line);
  return lines;
}

void useWorldStun(const testing::DeviceWorld& world) {
  stun::StunClientSettings stun;
  // The service is passed as text, so the double's port number goes in as a decimal string.
  stun.stunService = std::to_string(world.stunServer().port());
  stun.localAddressTarget = "127.0.0.1";
  stun.nat64Host = "127.0.0.1";
  stun::setStunClientSettings(stun);
}

std::shared_ptr<TarvoSession> loginWithWorldProfile(const std::string& dataDir,
                                                    const testing::DeviceWorld& world,
                                                    const std::string& password) {
  // Storing comes first because login reads the stored profile, and the returned email is the user
  // name it is looked up by.
  const std::string email = storeProfile(dataDir, *world.clientCertificate(), password);
  storeRoot(dataDir, *world.rootCertificate());
  std::shared_ptr<TarvoSession> session = TarvoSession::create();
  std::int32_t loginError = 0;
  if (!session->login(email, password, loginError, false, nullptr, 0)) {
    ADD_FAILURE() << "login with the world's profile failed: " << loginError;
    return nullptr;
  }
  // Set after the login has succeeded, so a failed login never reaches the client peer.
  session->getClientPeer()->automataList()->setTeardownWaitMs(0);
  return session;
}

}  // namespace tarvo::test
