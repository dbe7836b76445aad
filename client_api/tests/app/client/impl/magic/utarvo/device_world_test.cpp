// A device query end to end through the device request controller: a session logged in with
// the identity of a device world on loopback, the world's device answering with the RPC
// responder, and the device's driver installed in the session's data directory.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/api/web_ui_hooks.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/magic/utarvo/utarvo_controller.h"
#include "app/client/impl/session/tarvo_session.h"
#include "device/rpc_responder.h"
#include "support/config_fixture.h"
#include "support/data_home.h"
#include "support/temp_dir.h"
#include "support/world_client.h"
#include "util/data_chunk.h"
#include "world/device_world.h"

namespace tarvo {
namespace {

// Used on both sides: the responder builds its answers from it and the installed driver decodes
// them, so the types have to agree.
const char kDocument[] = R"(<utarvo_queries>
  <query id="1" name="ping.json"><request><parameter name="n" type="uint8"/></request>
    <response><parameter name="alive" type="uint8"/><parameter name="temp" type="uint16"/>
    </response></query>
</utarvo_queries>)";

class ErrorRecordingContext : public MagicContext {
 public:
  // The base binds `response` before that member is constructed; execute then fills it through the
  // base.
  ErrorRecordingContext(const std::string& url, std::shared_ptr<SessionInterface> session)
      : MagicContext(url, response, nullptr, std::move(session), false) {}
  // Kept as one text of code and detail, so a failing assertion can print it directly.
  void showError(std::int32_t error, const std::string& detail, const std::string&,
                 const std::string&) override {
    errors.push_back(std::to_string(error) + " " + detail);
  }
  std::shared_ptr<DataChunk> response;
  std::vector<std::string> errors;
};

TEST(DeviceWorldPagesTest, TheResultPageOfADeviceQueryHoldsTheDecodedValues) {
  // Declared first and so destroyed last, after everything that uses the data directory.
  test::TestDataHome home;
  // A micro device: data over UDP with tag framing.
  testing::DeviceWorldOptions options;
  options.capabilityBits = {{testing::PeerBit::ud, true},
                            {testing::PeerBit::udp, true},
                            {testing::PeerBit::tag, true},
                            {testing::PeerBit::clu, true}};
  testing::DeviceWorld world(options);
  std::string error;
  ASSERT_TRUE(world.start(&error)) << error;
  std::string configuration;
  for (const std::string& line : test::worldClientConfiguration(world)) {
    configuration += line + "\n";
  }
  // The driver is written by hand below, so automatic installation is switched off.
  configuration += "deviceDriverInstallation=never\n";
  test::TestConfiguration config(configuration);
  ASSERT_TRUE(config.readOk());
  test::useWorldStun(world);

  auto responder = std::make_shared<testing::RpcResponder>();
  ASSERT_TRUE(responder->load(kDocument, &error)) << error;
  // The values are given by name, so the document has to be loaded first to supply their types.
  responder->answerValues("ping.json", R"({"alive": 1, "temp": 21})");
  world.setAnswerMaker(responder->answerMaker());

  // The session gets its driver manager from the registered factory, so this comes before the
  // login.
  registerDeviceWebUi();
  const std::shared_ptr<TarvoSession> session =
      test::loginWithWorldProfile(home.dataDir(), world, "world password");
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->getHtmlDDManager());
  // The URL's host is the device's id, and the driver folder has to carry the same name to be
  // found.
  const std::string host = world.spId();
  const std::string folder = home.dataDir() + "/html_dd/" + host + "/tarvo";
  std::filesystem::create_directories(folder);
  test::writeFile(folder + "/utarvo_queries.xml", kDocument);
  // The name is the default one for ping.json. The template mixes decoded answer values with the
  // request's n, so one page proves both directions.
  test::writeFile(folder + "/ping.json.tpt", "ALIVE ${alive} TEMP ${_RESPONSE.temp} N ${n}");

  ErrorRecordingContext context("tarvo://" + host + "/ping.json?n=3", session);
  EXPECT_TRUE(UTarvoController(session).execute(context));
  // The streamed text is evaluated only when the assertion fails, so errors[0] exists whenever it
  // is read.
  ASSERT_TRUE(context.errors.empty()) << context.errors[0];
  std::string mimeType;
  EXPECT_TRUE(context.getMimeType(mimeType));
  EXPECT_EQ(mimeType, "text/html");
  ASSERT_TRUE(context.response);
  // The chunk is built into a string with its length, because its bytes need not end in a zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(context.response->data()),
                        context.response->length()),
            "ALIVE 1 TEMP 21 N 3");
  EXPECT_EQ(context.variables().hashes().at("_REQUEST").at("n"), "3");
  // The page took exactly one exchange with the device.
  EXPECT_EQ(responder->requestCount(), 1u);

  // The session is closed while the world still runs, and the process-wide hooks are then cleared
  // for other tests.
  session->close();
  world.stop();
  WebUiHooks::setHtmlDDManagerFactory(nullptr);
  MagicHandler::setDeviceControllerFactory(nullptr);
}

}  // namespace
}  // namespace tarvo
