// One session of the client API: the object behind a session handle. Logged out when made;
// `login` reads the user's stored profile (certificate and key) from the user data directory
// and starts a client peer with it; `logout`, `close` and destruction stop and join that peer.
// The session owns its device connection cache (dropped at logout), its tunnel connection
// cache, its HTML device-driver manager (when the web UI provides one) and a random key.
//
//   auto session = TarvoSession::create();
//   std::int32_t error = 0;
//   if (!session->login("user@example.com", password, error, false, nullptr, 0)) ...
//
// Sessions are always held through shared pointers; any thread may use one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/common/connection/session_interface.h"

namespace tarvo {

class Certificate;
class CertificateStore;

// 32 random bytes from the cryptographic generator, wiped when the key goes.
class SessionKey {
 public:
  static constexpr std::size_t kSize = 32;

  SessionKey();
  ~SessionKey();
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;

  // URL-safe Base64 of the bytes ('+', '/', '=' as '-', '_', '~'): 44 characters.
  std::string text() const;
  // Same length as text(), then the same bytes, compared in constant time.
  bool matches(const std::string& candidate) const;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

class TarvoSession : public SessionInterface {
 public:
  // Makes the connection factory of a session (see createConnectionFactory).
  using ConnectionFactoryMaker =
      std::function<std::shared_ptr<ConnectionFactory>(std::shared_ptr<SessionInterface>)>;

  static std::shared_ptr<TarvoSession> create();
  ~TarvoSession() override;
  TarvoSession(const TarvoSession&) = delete;
  TarvoSession& operator=(const TarvoSession&) = delete;

  // Returns true at once when already logged in, unless `forceRelogin` (then logs out first).
  // The e-mail "guest" always logs in with an empty password (the built-in guest profile).
  // `extra` is handed to the client peer unchanged; `webServicePort` becomes its diagnostic
  // port (0: the configured one). On failure `error` holds CERT_FILE_NOT_FOUND, a certificate
  // file cache code, CANNOT_VERIFY_CLIENT_CERTIFICATE, the peer's initialisation code or
  // UNSPECIFIED_ERROR, and no client-peer thread is left.
  bool login(const std::string& email, const std::string& password, std::int32_t& error,
             bool forceRelogin, std::shared_ptr<void> extra, int webServicePort) override;
  bool logout() override;
  bool isActive() override;
  std::shared_ptr<ClientPeer> getClientPeer() override;
  // `connectId` as the connection factory's pending request knows it.
  bool abortPendingConnection(std::uint32_t connectId) override;
  std::string getEmail() override;
  bool close() override;
  std::shared_ptr<UTarvoConnectionManager> getUTarvoConnectionManager() override;
  std::shared_ptr<UTarvoTunnelManager> getUTarvoTunnelManager() override;
  std::shared_ptr<HtmlDDManager> getHtmlDDManager() override;
  void releaseConnectionManager() override;
  std::string getSessionToken() override;
  bool checkSessionKey(const std::string& token) override;
  bool setSharedKey(const std::string& host, const std::uint8_t* keyId,
                    const std::uint8_t* key) override;
  // The session's maker when one was set, else a FramingConnectionAdapterFactory over it.
  std::shared_ptr<ConnectionFactory> createConnectionFactory() override;

  // Replaces how this session makes its connection factories (tests); empty: the default.
  void setConnectionFactoryMaker(ConnectionFactoryMaker maker);

 private:
  TarvoSession();
  void createHtmlDDManager();
  std::shared_ptr<ClientPeer> startClientPeer(CertificateStore& store, std::shared_ptr<void> extra,
                                              const std::shared_ptr<Certificate>& certificate,
                                              const std::string& email, int webServicePort,
                                              std::int32_t& error);
  static std::shared_ptr<Certificate> loadUserCertificate(CertificateStore& store,
                                                          const std::string& email,
                                                          const std::string& password,
                                                          std::int32_t& error);
  // Stops and joins the peer (log lines of logout).
  static void stopPeer(const std::shared_ptr<ClientPeer>& peer);
  std::string address() const;

  std::weak_ptr<TarvoSession> self_;
  std::shared_ptr<UTarvoConnectionManager> connectionManager_;
  std::shared_ptr<UTarvoTunnelManager> tunnelManager_;
  std::shared_ptr<HtmlDDManager> htmlDDManager_;
  std::mutex lock_;  // connection and tunnel manager, client peer, login; never taken twice
  std::shared_ptr<ClientPeer> clientPeer_;
  std::string email_;
  SessionKey key_;
  mutable std::mutex fieldsLock_;  // e-mail and factory maker
  ConnectionFactoryMaker factoryMaker_;
};

}  // namespace tarvo
