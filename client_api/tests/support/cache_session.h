// A session double for the request handlers and the fetch operations: logged in or not as the
// test says, a real device connection cache, and a connection factory the test gives (none:
// the session has no factory).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/common/connection/session_interface.h"

namespace tarvo::test {

// Answers session calls from fixed or test-set values, so no login or network traffic starts here.
// One UTarvoConnectionManager lives as long as the session and is handed to each caller, while
// createConnectionFactory counts its calls and passes on the test's own factory. The active flag
// and that counter are atomic; the token is a plain string, so set it before other threads read
// it.
class CacheSession : public SessionInterface {
 public:
  explicit CacheSession(bool active = true, std::shared_ptr<ConnectionFactory> factory = nullptr)
      : active_(active), factory_(std::move(factory)) {}

  void setActive(bool active) { active_ = active; }
  int factoriesMade() const { return factoriesMade_.load(); }

  bool isActive() override { return active_.load(); }
  std::shared_ptr<ClientPeer> getClientPeer() override { return nullptr; }
  bool abortPendingConnection(std::uint32_t) override { return false; }
  // Fails with 2000014 in `error` and leaves the active flag alone; after construction only
  // setActive changes it.
  bool login(const std::string&, const std::string&, std::int32_t& error, bool,
             std::shared_ptr<void>, int) override {
    error = 2000014;
    return false;
  }
  bool logout() override { return false; }
  std::string getEmail() override { return std::string(); }
  // Reports success without clearing active_, so isActive() still gives what the test set.
  bool close() override { return true; }
  std::shared_ptr<UTarvoConnectionManager> getUTarvoConnectionManager() override { return cache_; }
  std::shared_ptr<UTarvoTunnelManager> getUTarvoTunnelManager() override { return nullptr; }
  std::shared_ptr<HtmlDDManager> getHtmlDDManager() override { return nullptr; }
  void releaseConnectionManager() override {}
  std::string getSessionToken() override { return token_; }
  bool checkSessionKey(const std::string& token) override { return token == token_; }
  bool setSharedKey(const std::string&, const std::uint8_t*, const std::uint8_t*) override {
    return false;
  }
  std::shared_ptr<ConnectionFactory> createConnectionFactory() override {
    // Counted even when factory_ is null, so a test can see that a factory was asked for. Two
    // calls make factoriesMade() 2, yet both return the same object.
    ++factoriesMade_;
    return factory_;
  }

  void setToken(std::string token) { token_ = std::move(token); }

 private:
  std::atomic<bool> active_;
  std::shared_ptr<ConnectionFactory> factory_;
  const std::shared_ptr<UTarvoConnectionManager> cache_ =
      std::make_shared<UTarvoConnectionManager>();
  std::atomic<int> factoriesMade_{0};
  std::string token_ = "session-token";
};

}  // namespace tarvo::test
