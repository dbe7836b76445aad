// The client of the maker's portal (HTTPS, base path "/api/v1.2"): login with user name and
// password or a token, keep-alive, logout, and the peer-to-peer credentials of a device or of
// an offline session. Every request is a fresh libcurl easy handle with TLS 1.2 or later, peer
// and host verified against the system's roots or the configured CA file, and bounded by the
// connect and total time-outs. Calls block the GUI thread; nothing throws.
//
// Results: 0 success, -1 failure, -2 wrong user name or password, -3 not permitted or not
// logged in.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <bitset>

namespace brannic {

struct TCredentials {
  QString Username;
  QString Password;
};

class TApiClient {
 public:
  struct Endpoint {
    QString host = QStringLiteral("127.0.0.1");
    int port = 4161;
    QString caFile;  // empty: the system's trusted roots
    int connectTimeoutMs = 10000;
    int totalTimeoutMs = 30000;
  };

  TApiClient();
  virtual ~TApiClient() = default;
  explicit TApiClient(const Endpoint& endpoint);
  void setEndpoint(const Endpoint& endpoint) { endpoint_ = endpoint; }
  const Endpoint& endpoint() const { return endpoint_; }

  int Login(const QString& username, const QString& password);
  int SetAccessToken(const QString& jwt);
  int KeepAlive();
  virtual int GetTarvoUserInfo(const QString& deviceID, TCredentials& credentials);
  int BeginOfflineSession();
  virtual int GetOfflineSessionCredentials(TCredentials& credentials) const;
  int Logout();
  bool CanUseDatalogger() const { return permissions_[10]; }

  bool IsLoggedIn() const { return isLoggedIn_; }
  virtual bool IsLocalSession() const { return isLocalSession_; }
  // The value of the Authorization header (carries its scheme word). Never logged.
  const QString& token() const { return token_; }

  // One line per failure or call. Never holds a password or token.
  QStringList debugLines;

  // https://host:port/api/v1.2 + path
  QString url(const QString& path) const;

  struct Reply {
    bool answered = false;  // an HTTP answer came (any status)
    long status = 0;
    QString statusText;
    QByteArray body;
    bool hasAuthorization = false;
    QString authorization;
    QString error;  // transport error text when not answered
  };
  // One request (tests use it directly). GET when `post` is false.
  Reply request(bool post, const QString& path, const QByteArray& body, bool withToken) const;

 private:
  int credentialsRequest(const QString& path, TCredentials& credentials);

  Endpoint endpoint_;
  QString token_;
  std::bitset<64> permissions_;
  bool isLoggedIn_ = false;
  bool isLocalSession_ = false;
  TCredentials creds_;
};

}  // namespace brannic
