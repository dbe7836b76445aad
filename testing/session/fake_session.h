// A session double for tests and benchmarks: holds a client peer or none, records the calls it
// gets, and lets a test hold its close open. What it records lives in a `Calls` record that the
// test may keep after the session is gone (its destruction is recorded there too).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/common/connection/session_interface.h"

namespace tarvo::testing {

class FakeSession : public SessionInterface {
 public:
  struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    int closes = 0;
    bool destroyed = false;
    std::thread::id closeThread;
    std::vector<std::uint32_t> abortedConnects;
    std::vector<std::string> logins;

    int closeCount();
    std::vector<std::uint32_t> connectsAborted();
    bool isDestroyed();
    // Waits (at most `seconds`) until `closes` reaches `count`; false on time-out.
    bool waitForCloses(int count, int seconds = 30);
    // Waits (at most `seconds`) until the session is destroyed.
    bool waitForDestruction(int seconds = 30);
  };

  explicit FakeSession(std::shared_ptr<ClientPeer> peer = nullptr);
  ~FakeSession() override;

  // The record of calls, shared.
  const std::shared_ptr<Calls>& calls() const { return calls_; }
  void setPeer(std::shared_ptr<ClientPeer> peer);
  // Runs `hook` inside close() before close counts itself (for example to hold it open).
  void setCloseHook(std::function<void()> hook);

  bool isActive() override;
  std::shared_ptr<ClientPeer> getClientPeer() override;
  // Recorded; passed to the client peer when there is one (false without).
  bool abortPendingConnection(std::uint32_t connectId) override;
  // Recorded; fails with NOT_LOGGED_IN.
  bool login(const std::string& email, const std::string& password, std::int32_t& error,
             bool forceRelogin, std::shared_ptr<void> extra, int webServicePort) override;
  bool logout() override { return false; }
  std::string getEmail() override { return std::string(); }
  bool close() override;
  std::shared_ptr<UTarvoConnectionManager> getUTarvoConnectionManager() override { return nullptr; }
  std::shared_ptr<UTarvoTunnelManager> getUTarvoTunnelManager() override { return nullptr; }
  std::shared_ptr<HtmlDDManager> getHtmlDDManager() override { return nullptr; }
  void releaseConnectionManager() override {}
  std::string getSessionToken() override { return std::string(); }
  bool checkSessionKey(const std::string&) override { return false; }
  bool setSharedKey(const std::string&, const std::uint8_t*, const std::uint8_t*) override {
    return false;
  }
  // None: a test makes its own factory over this session.
  std::shared_ptr<ConnectionFactory> createConnectionFactory() override { return nullptr; }

 private:
  std::mutex lock_;
  std::shared_ptr<ClientPeer> peer_;
  std::function<void()> closeHook_;
  std::shared_ptr<Calls> calls_;
};

}  // namespace tarvo::testing
