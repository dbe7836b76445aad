/*
 * Ties a user's login to one running client peer and to the caches that live beside it. Login
 * loads the certificate, starts a peer and publishes it through an atomic pointer; logout takes
 * the pointer back, then stops and joins the peer. Readers of the peer use the atomic pointer
 * without the session lock, while login, logout and the two connection caches take it. That lock
 * is not recursive, so methods that take it themselves are called before it is held. The e-mail
 * and the factory maker have a lock of their own.
 */
#include "app/client/impl/session/tarvo_session.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <openssl/crypto.h>

#include "app/client/api/web_ui_hooks.h"
#include "app/client/impl/proxy/connection_pool.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/clientpeer/clientpeer.h"
#include "app/common/connection/connection_factory.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "crypto/certificate.h"
#include "crypto/certificatefilecache.h"
#include "crypto/certificatestore.h"
#include "crypto/random.h"
#include "util/base64.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

namespace {

// Client peers made by this process, for their names.
std::atomic<std::uint64_t> peerCounter{0};

std::string addressText(const void* pointer) {
  // Room for "0x", two hexadecimal digits for each byte of a pointer and the ending zero; snprintf
  // cuts off a longer form instead of overrunning the array.
  char text[2 + 2 * sizeof(void*) + 1];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

}  // namespace

// ---- SessionKey

SessionKey::SessionKey() {
  Random random(true);
  if (random.fillBytes(bytes_.data(), bytes_.size()) != 1) {
    // Without a key no token can ever match: a key of zeros would be guessable.
    throw std::runtime_error("no random bytes for the session key");
  }
}

SessionKey::~SessionKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string SessionKey::text() const { return base64UrlEncode(bytes_.data(), bytes_.size()); }

// The lengths are compared first, which also keeps CRYPTO_memcmp within both strings. The text
// form made for the comparison is as secret as the key, so it is wiped before it is freed.
bool SessionKey::matches(const std::string& candidate) const {
  std::string own = text();
  const bool same = candidate.size() == own.size() &&
                    CRYPTO_memcmp(candidate.data(), own.data(), own.size()) == 0;
  OPENSSL_cleanse(&own[0], own.size());
  return same;
}

// ---- TarvoSession

TarvoSession::TarvoSession() { TLOG(trace) << "TarvoSession ctor [" << address() << "]"; }

// The constructor is private, which keeps each session under a shared pointer. `self_` must be set
// before the manager is made, because createHtmlDDManager gets its session pointer from it.
std::shared_ptr<TarvoSession> TarvoSession::create() {
  std::shared_ptr<TarvoSession> session(new TarvoSession);
  session->self_ = session;
  session->createHtmlDDManager();
  return session;
}

TarvoSession::~TarvoSession() {
  TLOG(trace) << "TarvoSession dtor [" << address() << "]";
  // An exception leaving a destructor would end the process, so a standard exception from stopping
  // the peer is only logged.
  try {
    close();
  } catch (const std::exception& e) {
    TLOG(error) << "Closing the session failed: " << e.what();
  }
}

std::string TarvoSession::address() const { return addressText(this); }

void TarvoSession::createHtmlDDManager() {
  // The session owns the manager, so the manager gets a weak pointer; a shared one could keep both
  // alive for good.
  std::weak_ptr<SessionInterface> session = self_.lock();
  htmlDDManager_ = WebUiHooks::makeHtmlDDManager("HtmlDDManager-" + address(), session);
}

bool TarvoSession::login(const std::string& email, const std::string& password, std::int32_t& error,
                         bool forceRelogin, std::shared_ptr<void> extra, int webServicePort) {
  // isActive and logout lock `lock_` themselves, so both calls must stay above the guard taken
  // further down.
  if (isActive()) {
    if (!forceRelogin) {
      TLOG(debug) << "Client already logged in";
      return true;
    }
    TLOG(warn) << "Login attempted while session was already active - forcing logout";
    logout();
  }
  const std::string& usedPassword = email == "guest" ? std::string() : password;

  // Held until login returns, so isActive, logout and the cache getters wait while the certificate
  // is read and the peer starts. `fieldsLock_` is taken inside it; no code here takes the two in
  // the opposite order.
  std::lock_guard<std::mutex> guard(lock_);
  {
    const std::lock_guard<std::mutex> fields(fieldsLock_);
    // Stored before the certificate is looked up, so getEmail gives the address of the latest
    // attempt that got this far, also when that attempt fails.
    email_ = email;
  }
  std::string dir;
  if (!CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName())) {
    TLOG(error) << "Could not login - could not get access to Tarvo data directory " << dir;
    error = CERT_FILE_NOT_FOUND;
    return false;
  }
  CertificateStore store(dir);
  std::shared_ptr<Certificate> certificate = loadUserCertificate(store, email, usedPassword, error);
  if (!certificate) return false;
  std::shared_ptr<ClientPeer> peer =
      startClientPeer(store, std::move(extra), certificate, email, webServicePort, error);
  // Stored also when it is null after a failed start. The store is atomic because getClientPeer
  // reads the pointer without `lock_`.
  std::atomic_store(&clientPeer_, peer);
  return peer != nullptr;
}

std::shared_ptr<Certificate> TarvoSession::loadUserCertificate(CertificateStore& store,
                                                               const std::string& email,
                                                               const std::string& password,
                                                               std::int32_t& error) {
  int code = 0;
  std::shared_ptr<Certificate> certificate =
      CertificateFileCache::createUserCache(store, true)->getCertificate(email, password, code);
  if (certificate) return certificate;
  // `error` is written only on failure; a successful login leaves the caller's value as it was.
  // The cases below differ only in what is logged and at which level.
  error = code;
  if (code == CERT_ID_NOT_FOUND) {
    TLOG(trace) << "Could not read certificate: ec = " << errorCodeName(code)
                << " - invalid username specified, most likely the reason";
  } else if (!password.empty()) {
    TLOG(error) << "Could not read certificate: ec = " << errorCodeName(code);
  } else {
    TLOG(trace) << "Could not read certificate: ec = " << errorCodeName(code)
                << " - empty password specified, most likely the reason";
  }
  return nullptr;
}

std::shared_ptr<ClientPeer> TarvoSession::startClientPeer(
    CertificateStore& store, std::shared_ptr<void> extra,
    const std::shared_ptr<Certificate>& certificate, const std::string& email, int webServicePort,
    std::int32_t& error) {
  // fetch_add gives each peer its own number even when several sessions log in at once: the first
  // is "clientpeer-0", the next "clientpeer-1".
  const std::string name = "clientpeer-" + std::to_string(peerCounter.fetch_add(1));
  ClientPeer::Options options;
  // A port outside 1..65535 leaves the configured one.
  if (webServicePort > 0 && webServicePort <= 65535) {
    options.diagnosticPort = static_cast<std::uint16_t>(webServicePort);
  }
  std::shared_ptr<ClientPeer> peer;
  try {
    peer = ClientPeer::create(name, 0, std::move(extra), std::move(options));
  } catch (const std::exception& e) {
    TLOG(error) << "CP: Could not create " << name << ": " << e.what();
    error = UNSPECIFIED_ERROR;
    return nullptr;
  }
  // The order matters: root certificates are loaded before the user's certificate is checked, and
  // the peer is initialised and run only after that check. Each step that fails sets `error` and
  // returns null.
  store.loadRootCertificates(peer->rootStore());
  if (!peer->checkCertificate(certificate)) {
    TLOG(error) << "Could not verify user certificate: " << email;
    error = CANNOT_VERIFY_CLIENT_CERTIFICATE;
    peer->stop(false);
    return nullptr;
  }
  std::int32_t reason = 0;
  if (!peer->initialise(reason)) {
    TLOG(error) << "CP: Could not initialise: " << errorCodeName(reason);
    error = reason;
    peer->stop(false);
    peer->join();
    return nullptr;
  }
  if (!peer->run()) {
    TLOG(error) << "CP: run() failed";
    error = UNSPECIFIED_ERROR;
    peer->stop(false);
    peer->join();
    return nullptr;
  }
  TLOG(debug) << "CP: Instance " << addressText(peer.get())
              << " initialized and running, client session started";
  return peer;
}

void TarvoSession::stopPeer(const std::shared_ptr<ClientPeer>& peer) {
  TLOG(debug) << "CP: Logging out (stopping CP session)";
  peer->stop(false);
  // join waits for the peer's threads to end after stop has asked for it. The caller's pointer
  // keeps the object alive until the last log line.
  peer->join();
  TLOG(debug) << "CP: Instance " << addressText(peer.get()) << " stopped, deleting";
}

bool TarvoSession::logout() {
  if (!isActive()) return false;
  // Cached connections are dropped while the peer still runs. The call takes `lock_` itself, so it
  // stands before the guard.
  releaseConnectionManager();
  std::lock_guard<std::mutex> guard(lock_);
  // The exchange hands the peer to one caller only, so two threads logging out together cannot
  // both stop it. `lock_` stays held during the join, so a peer thread must not wait for a session
  // method that needs it.
  std::shared_ptr<ClientPeer> peer = std::atomic_exchange(&clientPeer_, {});
  if (!peer) return false;  // another thread logged out meanwhile
  stopPeer(peer);
  return true;
}

bool TarvoSession::close() {
  TLOG(trace) << "TarvoSession::close()";
  // Done even without a login, because the connection manager is made on demand and may exist
  // before one. The result is true only when a running peer was stopped.
  releaseConnectionManager();
  if (isActive()) return logout();
  return false;
}

bool TarvoSession::isActive() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::atomic_load(&clientPeer_) != nullptr;
}

std::shared_ptr<ClientPeer> TarvoSession::getClientPeer() { return std::atomic_load(&clientPeer_); }

bool TarvoSession::abortPendingConnection(std::uint32_t connectId) {
  // The local shared pointer keeps the peer alive during the call even if another thread logs out
  // meanwhile. True means that the abort call returned without an exception.
  std::shared_ptr<ClientPeer> peer = getClientPeer();
  if (!peer) {
    TLOG(error) << "Abort invoked on inactive session";
    return false;
  }
  try {
    TLOG(debug) << "CP: aborting pending connection on cp instance " << addressText(peer.get());
    peer->abortConnection(connectId);
    return true;
  } catch (...) {
    TLOG(error) << "Run away exception in cp_->abortConnection()";
    return false;
  }
}

std::string TarvoSession::getEmail() {
  const std::lock_guard<std::mutex> fields(fieldsLock_);
  return email_;
}

std::shared_ptr<UTarvoConnectionManager> TarvoSession::getUTarvoConnectionManager() {
  std::lock_guard<std::mutex> guard(lock_);
  // Made at the first request, and made anew at the first request after a release.
  if (!connectionManager_) connectionManager_ = std::make_shared<UTarvoConnectionManager>();
  return connectionManager_;
}

std::shared_ptr<UTarvoTunnelManager> TarvoSession::getUTarvoTunnelManager() {
  std::lock_guard<std::mutex> guard(lock_);
  // Unlike the connection manager this one is not dropped at logout; the session keeps it until it
  // is destroyed.
  if (!tunnelManager_) tunnelManager_ = std::make_shared<UTarvoTunnelManager>();
  return tunnelManager_;
}

std::shared_ptr<HtmlDDManager> TarvoSession::getHtmlDDManager() { return htmlDDManager_; }

void TarvoSession::releaseConnectionManager() {
  std::shared_ptr<UTarvoConnectionManager> manager;
  {
    std::lock_guard<std::mutex> guard(lock_);
    manager = std::move(connectionManager_);
    connectionManager_.reset();
  }
  // Cleared outside the session lock: a wrapper released here closes its connection.
  if (manager) manager->clear();
}

std::string TarvoSession::getSessionToken() { return key_.text(); }

bool TarvoSession::checkSessionKey(const std::string& token) {
  if (key_.matches(token)) return true;
  TLOG(error) << "session key check failed ";
  return false;
}

bool TarvoSession::setSharedKey(const std::string& host, const std::uint8_t* keyId,
                                const std::uint8_t* key) {
  std::shared_ptr<ClientPeer> peer = getClientPeer();
  // Needs a logged-in session. Both pointers must lead to as many bytes as a ClientPeer::Key
  // holds, since no length is passed that could be checked.
  if (!peer || keyId == nullptr || key == nullptr) return false;
  ClientPeer::Key id{};
  ClientPeer::Key value{};
  std::copy(keyId, keyId + id.size(), id.begin());
  std::copy(key, key + value.size(), value.begin());
  peer->setLocalConnectionPsk(host, id, value);
  OPENSSL_cleanse(value.data(), value.size());
  TLOG(trace) << "Set shared key for " << host;
  return true;
}

std::shared_ptr<ConnectionFactory> TarvoSession::createConnectionFactory() {
  ConnectionFactoryMaker maker;
  {
    const std::lock_guard<std::mutex> fields(fieldsLock_);
    // The maker is copied under the lock and called without it, so it may use the session, even
    // setConnectionFactoryMaker, without blocking itself.
    maker = factoryMaker_;
  }
  std::shared_ptr<SessionInterface> self = self_.lock();
  // Null once the last shared pointer is gone, that is, while the session is being destroyed.
  if (!self) return nullptr;
  if (maker) return maker(std::move(self));
  return std::make_shared<FramingConnectionAdapterFactory>(std::move(self));
}

void TarvoSession::setConnectionFactoryMaker(ConnectionFactoryMaker maker) {
  const std::lock_guard<std::mutex> fields(fieldsLock_);
  factoryMaker_ = std::move(maker);
}

}  // namespace tarvo
