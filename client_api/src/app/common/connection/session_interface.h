// One session of the client API as everything below the client layer sees it: streams,
// tunnels and device requests hold a session through this interface without including the
// client layer. The managers it hands out are only declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/common/connection/basic_session_interface.h"

namespace tarvo {

class ConnectionFactory;
class UTarvoConnectionManager;
class UTarvoTunnelManager;
class HtmlDDManager;

class SessionInterface : public BasicSessionInterface {
 public:
  // Logs in with the stored profile of `email`; true when a client peer runs afterwards.
  // `error` gets an internal error code on failure. Blocks during the login.
  virtual bool login(const std::string& email, const std::string& password, std::int32_t& error,
                     bool forceRelogin, std::shared_ptr<void> extra, int webServicePort) = 0;
  // Stops the client peer; true when one was stopped.
  virtual bool logout() = 0;
  // The e-mail of the last login.
  virtual std::string getEmail() = 0;
  // Logs out and releases what the session holds; called once, on a clean-up thread.
  virtual bool close() = 0;
  // The session's device connection cache, made on first use.
  virtual std::shared_ptr<UTarvoConnectionManager> getUTarvoConnectionManager() = 0;
  // The session's cache of device connections for streams and tunnels, made on first use.
  virtual std::shared_ptr<UTarvoTunnelManager> getUTarvoTunnelManager() = 0;
  virtual std::shared_ptr<HtmlDDManager> getHtmlDDManager() = 0;
  virtual void releaseConnectionManager() = 0;
  // The session key's text form.
  virtual std::string getSessionToken() = 0;
  // True when `token` is the session key's text form.
  virtual bool checkSessionKey(const std::string& token) = 0;
  // Stores the 16-byte key id and key for local connections to `host`; false without client
  // peer.
  virtual bool setSharedKey(const std::string& host, const std::uint8_t* keyId,
                            const std::uint8_t* key) = 0;
  // A new connection factory over this session: the one way the session's caches and device
  // requests connect (tests put a counting one in its place). Empty when the session has none.
  virtual std::shared_ptr<ConnectionFactory> createConnectionFactory() = 0;
};

}  // namespace tarvo
