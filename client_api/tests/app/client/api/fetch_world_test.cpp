// A fetch of a device URL through the C interface reaches a device of a whole world (base
// station, relays, LAN responders), caches the connection, and tarvoConnectionType then names
// the path it took. The session is a real one, logged in with the world's identities and put
// into the facade's container; the pages come from the stand-in.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/impl/session/tarvo_session.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "app/clientpeer/clientpeer.h"
#include "device/discovery_responder.h"
#include "device/local_connect_responder.h"
#include "device/rpc_responder.h"
#include "framework/automatalist.h"
#include "support/page_stand_in.h"
#include "support/wait.h"
#include "support/world_client.h"
#include "tarvo_client_api.h"
#include "util/micro_info.h"
#include "util/stun/stun_client.h"
#include "world/device_world.h"

namespace tarvo::test {
namespace {

using testing::DeviceWorld;
using testing::DeviceWorldOptions;
using testing::PeerBit;

const std::string kPassword = "world password";

class FetchWorldTest : public ApiTest {
 protected:
  void TearDown() override {
    tarvoShutdown();  // closes the session: its client peer stops
    session_.reset();
    if (world_) world_->stop();
    world_.reset();
    ApiTest::TearDown();
  }

  // Starts the world and the library configured for it, and a logged-in session.
  void start(DeviceWorldOptions options) {
    const bool lan = options.lan;
    world_ = std::make_unique<DeviceWorld>(std::move(options));
    std::string error;
    ASSERT_TRUE(world_->start(&error)) << error;
    // A discovery ends at its first answer, so the LAN cases can give a loaded machine time.
    std::vector<std::string> lines = worldClientConfiguration(*world_, lan ? 5000 : 300);
    lines.push_back("logSetting=*.info");
    writeConfiguration(lines);
    useWorldStun(*world_);
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
    session_ = loginWithWorldProfile(home_.dataDir(), *world_, kPassword);
    ASSERT_TRUE(session_);
    handle_ =
        static_cast<TarvoSessionHandle>(clientFacade()->sessionContainer()->addSession(session_));
  }

  // tarvoConnectionType for `host` before and after one fetch of a device URL on it (and, with
  // `exchange`, one request through the cached connection).
  void expectTypeAfterFetch(const std::string& host, int expected, bool exchange = true) {
    int type = -1;
    EXPECT_EQ(tarvoConnectionType(handle_, host.c_str(), &type), 18) << "no contact yet";
    EXPECT_EQ(type, -1);
    const std::string url = "tarvo://" + host + "/ping.json?json={}";
    char* data = nullptr;
    int length = 0;
    char* mime = nullptr;
    ASSERT_EQ(tarvoFetchUrl(handle_, url.c_str(), &data, &length, &mime), TARVO_OK)
        << lines_->text();
    tarvoFree(data);
    tarvoFree(mime);
    ASSERT_FALSE(pages_.urls().empty());
    EXPECT_EQ(pages_.urls().back(), url) << "the device's page, not an error page";
    // A device page runs its request through the cached connection, which waits until the
    // framing has chosen its path (until then the kind is "other"); the device echoes it.
    const auto wrapper = session_->getUTarvoConnectionManager()->getConnection(host);
    ASSERT_TRUE(wrapper);
    if (!exchange) {
      // The framing learns its kind on its own IO thread: wait for it (bounded).
      EXPECT_TRUE(waitUntil(
          [&] {
            return tarvoConnectionType(handle_, host.c_str(), &type) == TARVO_OK &&
                   type == expected;
          },
          std::chrono::seconds(10)))
          << "type " << type;
      return;
    }
    std::uint8_t buffer[1500] = {'p', 'i', 'n', 'g'};
    std::uint32_t received = 0;
    std::int32_t error = 0;
    std::int32_t exception = 0;
    ASSERT_TRUE(wrapper->sendRecv(buffer, sizeof buffer, 4, received, 5000, 1000, error, exception))
        << error;
    EXPECT_EQ(tarvoConnectionType(handle_, host.c_str(), &type), TARVO_OK);
    EXPECT_EQ(type, expected);
  }

  std::unique_ptr<DeviceWorld> world_;
  std::shared_ptr<TarvoSession> session_;
  TarvoSessionHandle handle_ = 0;
  PageStandIn pages_;
};

DeviceWorldOptions deviceOptions() {
  DeviceWorldOptions options;
  options.capabilityBits = {
      {PeerBit::ud, true}, {PeerBit::udp, true}, {PeerBit::tag, true}, {PeerBit::clu, true}};
  return options;
}

TEST_F(FetchWorldTest, DirectPathIsType1) {
  start(deviceOptions());
  expectTypeAfterFetch(world_->spId(), 1);
}

TEST_F(FetchWorldTest, RelayedPathsAreType2) {
  struct Case {
    const char* name;
    bool tcpGatewayUp;
  };
  for (const Case c : {Case{"tcp relay", true}, Case{"web-socket relay", false}}) {
    SCOPED_TRACE(c.name);
    DeviceWorldOptions options = deviceOptions();
    options.tcpGatewayUp = c.tcpGatewayUp;
    start(options);
    ASSERT_TRUE(world_->setDeviceUdpLoss(100));
    expectTypeAfterFetch(world_->spId(), 2);
    TearDown();
    SetUp();
  }
}

TEST_F(FetchWorldTest, LanPathIsType0) {
  DeviceWorldOptions options = deviceOptions();
  options.lan = true;
  start(options);
  world_->setSilent(true);  // the remote path stays closed
  const std::string host = "012345678901";
  testing::DiscoveryResponder::Settings discovery = world_->discovery()->settings();
  discovery.id = host;
  discovery.info = {{MicroInfoKey::VERSION, "4.3.0"}, {MicroInfoKey::LOCAL_CONNECTION, "1"}};
  world_->discovery()->setSettings(discovery);
  // Without a pre-shared key the LAN double answers the connect, not data.
  expectTypeAfterFetch(host, 0, false);
}

const char* const kInterface = R"(<?xml version="1.0"?>
<utarvo_queries>
  <query id="1" name="ping.json"><request/>
    <response><parameter name="alive" type="uint8"/></response></query>
</utarvo_queries>)";

// After a device request through the C interface the connection it made is cached, and the
// type names its path.
TEST_F(FetchWorldTest, AfterADeviceRequestTheTypeNamesThePath) {
  struct Case {
    const char* name;
    int udpLoss;
    bool lan;
    int type;
  };
  const Case cases[] = {
      {"direct", 0, false, 1}, {"tcp relay", 100, false, 2}, {"LAN, pre-shared key", 0, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorldOptions options = deviceOptions();
    options.lan = c.lan;
    start(options);
    auto responder = std::make_shared<testing::RpcResponder>();
    std::string error;
    ASSERT_TRUE(responder->load(kInterface, &error)) << error;
    responder->answerValues("ping.json", R"({"alive": 1})");
    world_->setAnswerMaker(responder->answerMaker());
    std::string host = world_->spId();
    if (c.udpLoss != 0) {
      ASSERT_TRUE(world_->setDeviceUdpLoss(c.udpLoss));
    }
    if (c.lan) {
      world_->setSilent(true);
      host = "012345678901";
      testing::DiscoveryResponder::Settings discovery = world_->discovery()->settings();
      discovery.id = host;
      discovery.info = {{MicroInfoKey::VERSION, "4.3.0"},
                        {MicroInfoKey::LOCAL_CONNECTION_PSK, "1"}};
      world_->discovery()->setSettings(discovery);
      ClientPeer::Key id{};
      ClientPeer::Key key{};
      id.fill(0x11);
      key.fill(0x22);
      ASSERT_TRUE(session_->setSharedKey(host, id.data(), key.data()));
      testing::LocalConnectResponder::Behaviour behaviour;
      behaviour.deviceId = host;
      behaviour.pskId = id;
      behaviour.key = key;
      world_->localConnect()->setBehaviour(behaviour);
    }
    char* message = nullptr;
    ASSERT_EQ(tarvoRpcSetDefaultInterface(handle_, kInterface, &message), TARVO_OK);
    int type = -1;
    EXPECT_EQ(tarvoConnectionType(handle_, host.c_str(), &type), 18) << "no contact yet";
    const std::string url = "tarvo://" + host + "/ping.json?json={\"request\":{}}";
    char* json = nullptr;
    ASSERT_EQ(tarvoRpcInvoke(handle_, url.c_str(), &json), TARVO_OK) << (json ? json : "");
    tarvoFree(json);
    EXPECT_EQ(tarvoConnectionType(handle_, host.c_str(), &type), TARVO_OK);
    EXPECT_EQ(type, c.type);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace tarvo::test
