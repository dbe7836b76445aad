// The client layer's request handler with the web UI registered: a failed device request comes
// back as the error page of this skin.
#include <cstdlib>

#include "app/client/impl/request_handler/api_request_handler.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "magic_fixture.h"
#include "support/cache_session.h"
#include "support/counting_connection_factory.h"

namespace tarvo::test {
namespace {

using RequestRoadTest = MagicTest;

TEST_F(RequestRoadTest, ADeviceThatCannotBeReachedGivesTheErrorPage) {
  auto factory = std::make_shared<CountingConnectionFactory>();
  factory->setOutcome("0123456789ab", CountingConnectionFactory::failure(2000015));
  auto session = std::make_shared<CacheSession>(true, factory);
  ApiPostDataReceiver get;
  char* data = nullptr;
  int length = 0;
  char* mime = nullptr;
  ApiRequestHandler handler(session, &get, "tarvo://0123456789ab/index.html", &data, &length,
                            &mime);
  ASSERT_TRUE(handler.handleRequest());
  const std::string page(data, static_cast<std::size_t>(length));
  EXPECT_STREQ(mime, "text/html");
  EXPECT_NE(page.find("<h1 id=\"error-title\">"), std::string::npos) << page;
  EXPECT_NE(page.find("(2000015)</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("tarvo://self/discover"), std::string::npos) << page;
  std::free(data);
  std::free(mime);

  // A device request (".json") gets the JSON error object.
  data = nullptr;
  mime = nullptr;
  ApiRequestHandler json(session, &get, "tarvo://0123456789ab/ping.json?json={}", &data, &length,
                         &mime);
  ASSERT_TRUE(json.handleRequest());
  const std::string text(data, static_cast<std::size_t>(length));
  EXPECT_EQ(text.rfind("{", 0), 0u) << text;
  EXPECT_NE(text.find("2000015"), std::string::npos);
  std::free(data);
  std::free(mime);
}

}  // namespace
}  // namespace tarvo::test
