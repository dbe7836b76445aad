#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <json/reader.h>
#include "app/clientpeer/clientpeer_diagnostic_server.h"
#include "app/clientpeer/clientpeer_diagnostics.h"

#include "base/concurrent_queue_boost.h"
#include "comm/fallback/fb_manager.h"
#include "diagnostic_test_util.h"
#include "util/io_service_registry.h"

namespace tarvo::test {
namespace {

TEST(DiagnosticServerTest, PathRule) {
  DiagnosticServer::Resources resources;
  for (const char* path : {"/api/1/stats", "/api/1/client", "/api/1/client/fallbacks"}) {
    resources.emplace_back(path, nullptr);
  }
  const struct {
    const char* target;
    int expected;
  } cases[] = {
      {"/api/1/stats", 0},
      {"/api/1/stats/", 0},
      {"/api/1/stats/deeper/still", 0},
      {"/api/1/stats?verbose=1", 0},
      {"/api/1/statsx", -1},
      {"/api/1", -1},
      {"/", -1},
      {"", -1},
      {"/api/1/client/other", 1},
      {"/api/1/client/fallbacks", 2},
      {"/api/1/client/fallbacks/7", 2},
      {"/api/1/client/fallbacksx", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiagnosticServer::match(resources, c.target), c.expected) << c.target;
  }
}

class DiagnosticServerLive : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<DiagnosticServer>(0, clientPeerDiagnosticResources(nullptr));
    ASSERT_NE(server_->port(), 0);
  }
  std::unique_ptr<DiagnosticServer> server_;
};

TEST_F(DiagnosticServerLive, ListensOnLoopbackOnly) {
  const auto listening = ownListeningTcp();
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening.begin()->first, "0100007F");
  EXPECT_EQ(listening.begin()->second, server_->port());
}

TEST_F(DiagnosticServerLive, AnswersEveryMethodAndPathsBelowARegisteredOne) {
  const HttpAnswer stats = httpRequest(server_->port(), "GET", "/api/1/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body, "null");
  const HttpAnswer get = httpRequest(server_->port(), "GET", "/api/1/threads");
  const HttpAnswer post = httpRequest(server_->port(), "POST", "/api/1/threads", "{\"x\":1}");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, get.body);
  const struct {
    const char* target;
    const char* servedAs;
  } below[] = {
      {"/api/1/stats/more", "/api/1/stats"},
      {"/api/1/automatas/x/y", "/api/1/automatas"},
      {"/api/1/client/fallbacks/1", "/api/1/client/fallbacks"},
  };
  for (const auto& c : below) {
    const HttpAnswer answer = httpRequest(server_->port(), "GET", c.target);
    EXPECT_EQ(answer.status, 200) << c.target;
    EXPECT_EQ(answer.body, httpRequest(server_->port(), "GET", c.servedAs).body) << c.target;
  }
  // No peer list given: the automata resource answers null.
  EXPECT_EQ(httpRequest(server_->port(), "GET", "/api/1/automatas").body, "null");
  EXPECT_EQ(httpRequest(server_->port(), "GET", "/api/2/stats").status, 404);
}

// Each path shows its own registry (the sources do not change between the two reads here).
TEST_F(DiagnosticServerLive, EachPathShowsItsOwnRegistry) {
  Json::Value fallbacks;
  const struct {
    const char* path;
    Json::Value expected;
  } cases[] = {
      {"/api/1/ioservices", IoServiceRegistry::toJson()},
      {"/api/1/client/fallbacks", dumpFallbackConnections(fallbacks)},
      {"/api/1/stats", Json::Value()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpRequest(server_->port(), "GET", c.path).body,
              DiagnosticServer::render(c.expected))
        << c.path;
  }
}

// The process's queue registry exists from its first queue on (the log output makes one), so
// a registry that was never made is shown through a source that answers what the registry
// answers then: null, rendered as "null" (not an empty list, not an error).
TEST(DiagnosticServerSources, QueueListWithoutARegistryIsNull) {
  const struct {
    const char* name;
    Json::Value queues;
    const char* body;
  } cases[] = {
      {"no registry", Json::Value(), "null"},
      {"registry without queues", Json::Value(Json::arrayValue), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticSources sources;
    sources.queues = [&c] { return c.queues; };
    DiagnosticServer server(0, clientPeerDiagnosticResources(nullptr, sources));
    const HttpAnswer answer = httpRequest(server.port(), "GET", "/api/1/cq");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    // The other resources keep their own sources.
    EXPECT_EQ(httpRequest(server.port(), "GET", "/api/1/ioservices").body,
              DiagnosticServer::render(IoServiceRegistry::toJson()));
  }
}

// The queue list is the registry's: every queue of the process shows with its kind (the log
// output's queue exists in any process that logs, so the list is never null here).
TEST_F(DiagnosticServerLive, QueueListShowsTheProcessQueues) {
  const HttpAnswer answer = httpRequest(server_->port(), "GET", "/api/1/cq");
  EXPECT_EQ(answer.status, 200);
  Json::Value parsed;
  std::string errors;
  std::istringstream in(answer.body);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, &errors)) << errors;
  if (ConcurrentQueueRegistry::toJson().isNull()) {
    EXPECT_TRUE(parsed.isNull());
    return;
  }
  ASSERT_TRUE(parsed.isArray()) << answer.body;
  for (const Json::Value& queue : parsed) EXPECT_EQ(queue["type"].asString(), "boost");
}

}  // namespace
}  // namespace tarvo::test
