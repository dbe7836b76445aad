// What the web UI's tests share: a configuration and a data directory of their own, the built
// skins as static resources, a log capture with the web UI's module at every level, a session
// double, and short ways to run a URL through the handler or build a context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/api/web_ui_hooks.h"
#include "app/client/impl/guirep/guirep_manager.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/magic/web_session_store.h"
#include "app/common/connection/session_interface.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "support/config_fixture.h"
#include "support/data_home.h"
#include "support/log_capture.h"
#include "util/data_chunk.h"

namespace tarvo::test {

// A session as the web UI sees it: logged in or not, an e-mail and a session key.
class WebUiSession : public SessionInterface {
 public:
  explicit WebUiSession(bool loggedIn = false, std::string email = std::string(),
                        std::string key = "key-1")
      : loggedIn_(loggedIn), email_(std::move(email)), key_(std::move(key)) {}
  bool isActive() override { return loggedIn_; }
  std::shared_ptr<ClientPeer> getClientPeer() override { return nullptr; }
  bool abortPendingConnection(std::uint32_t) override { return false; }
  bool login(const std::string&, const std::string&, std::int32_t& error, bool,
             std::shared_ptr<void>, int) override {
    error = 2000014;
    return false;
  }
  bool logout() override { return false; }
  std::string getEmail() override { return email_; }
  bool close() override { return true; }
  std::shared_ptr<UTarvoConnectionManager> getUTarvoConnectionManager() override { return nullptr; }
  std::shared_ptr<UTarvoTunnelManager> getUTarvoTunnelManager() override { return nullptr; }
  std::shared_ptr<HtmlDDManager> getHtmlDDManager() override { return nullptr; }
  void releaseConnectionManager() override {}
  std::string getSessionToken() override { return key_; }
  bool checkSessionKey(const std::string& key) override { return key == key_; }
  bool setSharedKey(const std::string&, const std::uint8_t*, const std::uint8_t*) override {
    return false;
  }
  std::shared_ptr<ConnectionFactory> createConnectionFactory() override { return nullptr; }

 private:
  bool loggedIn_;
  std::string email_;
  std::string key_;
};

// One request's outcome.
struct Answer {
  MagicResult result = failed;
  std::string mimeType;
  std::string body;
};

class MagicTest : public FreshLogTest {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    MagicHandler::setDeviceControllerFactory(nullptr);
    CommonEnvironment::instance()->setStaticResourceDirOverride(std::string());
    FreshLogTest::TearDown();
  }

  // A fresh data directory and configuration (extra lines), the built skins as static
  // resources, the web UI's log lines at every level.
  void start(std::initializer_list<std::string> configLines) {
    FreshLogTest::SetUp();
    resetLog({"BROWSER.all"});
    // The earlier ones first: each puts back on its end what it found when made.
    config_.reset();
    home_.reset();
    home_ = std::make_unique<TestDataHome>();
    config_ = std::make_unique<TestConfiguration>(configLines);
    ASSERT_TRUE(config_->readOk());
    CommonEnvironment::instance()->setStaticResourceDirOverride(
        std::filesystem::path(TARVO_SKINS_DIR).parent_path().string());
    // After the configuration, whose "logSetting" is applied when it is read.
    logEnable("BROWSER.all", __FILE__, __LINE__);
    GuiRepManager::instance().resetForTesting();
    WebSessionStore::instance().clearForTesting();
    registerWebUiHooks();
  }

  Answer fetch(const std::string& url, PostDataReceiverInterface* post = nullptr) {
    std::shared_ptr<DataChunk> response;
    Answer answer;
    MagicHandler handler(url, response, post, session_);
    answer.result = handler.handle(answer.mimeType);
    if (response) {
      answer.body.assign(reinterpret_cast<const char*>(response->data()), response->length());
    }
    return answer;
  }

  // A context over `url` (kept in the fixture with its response).
  MagicContext& context(const std::string& url, bool hostedPlugin = false,
                        PostDataReceiverInterface* post = nullptr) {
    context_.reset();
    response_.reset();
    context_ = std::make_unique<MagicContext>(url, response_, post, session_, hostedPlugin);
    return *context_;
  }
  std::string responseText() const {
    if (!response_) return std::string();
    return std::string(reinterpret_cast<const char*>(response_->data()), response_->length());
  }
  std::string mimeType() {
    std::string type;
    if (!context_ || !context_->getMimeType(type)) return "<unset>";
    return type;
  }

  std::string dataDir() const { return home_->dataDir(); }
  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::unique_ptr<TestDataHome> home_;
  std::unique_ptr<TestConfiguration> config_;
  std::shared_ptr<SessionInterface> session_ = std::make_shared<WebUiSession>();
  std::shared_ptr<DataChunk> response_;
  std::unique_ptr<MagicContext> context_;
};

}  // namespace tarvo::test
