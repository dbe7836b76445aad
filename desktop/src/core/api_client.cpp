/*
 * Sends the portal's requests through libcurl and turns the answers into small result codes,
 * keeping the session between calls. The login, keep-alive, credential and logout methods build a
 * path and body and hand them to request(), which blocks until the transfer ends and returns a
 * Reply. They then check in the same order: whether an answer came, whether its status is an
 * error, whether it is exactly 200. Login() or SetAccessToken() must first supply token_, which
 * later requests send; KeepAlive() may replace it and Logout() clears it. Failures leave their
 * reason in debugLines.
 */
#include "core/api_client.h"

#include <curl/curl.h>
#include <json/json.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/status_unit.h"

namespace brannic {
namespace {

constexpr const char* kBasePath = "/api/v1.2";

// curl_global_init has to run before the first easy handle is made. Both constructors come here,
// and call_once keeps a second client from repeating it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the two callbacks gather during one transfer. It lives on the stack of request(), which
// passes its address as the user pointer.
struct Collected {
  QByteArray body;
  QList<QByteArray> headers;  // of the last response only
  QByteArray statusLine;
};

// libcurl calls this once per piece of the body. Returning a number other than n makes the
// transfer fail with a write error, which is how the limit of 1 MiB takes effect.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t n = size * count;
  // A portal answer is small; a runaway body is cut off (the transfer then fails).
  if (c->body.size() + static_cast<qsizetype>(n) > 1024 * 1024) return 0;
  c->body.append(data, static_cast<qsizetype>(n));
  return n;
}

// libcurl delivers one header line per call, line end included. A transfer can bring several
// header blocks, for example an interim 100 before the final 200; each status line empties the
// list so that headers of the earlier block do not mix with the final ones.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t n = size * count;
  QByteArray line(data, static_cast<qsizetype>(n));
  while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
  if (line.startsWith("HTTP/")) {
    c->statusLine = line;
    c->headers.clear();
  } else if (!line.isEmpty()) {
    c->headers << line;
  }
  return n;
}

// A portal answer, in which comments are skipped.
bool parseObject(const QByteArray& body, Json::Value& root, std::string& error) {
  return readJsonObject(body, JsonComments::kSkip, root, &error);
}

// Returns a reference into `object`, so it must not outlive that value. A missing member, or an
// `object` that is not a JSON object, gives the shared null value, which textOf() turns into empty
// text and callers can test without a pointer check.
const Json::Value& member(const Json::Value& object, const char* name) {
  static const Json::Value null;
  if (!object.isObject()) return null;
  const Json::Value* found = object.find(name, name + std::strlen(name));
  return found ? *found : null;
}

// A string comes back without quotes; other values come back as compact JSON, so the number 42
// gives "42". Null, and so a missing member, gives an empty string.
QString textOf(const Json::Value& v) {
  if (v.isString()) return QString::fromStdString(v.asString());
  if (v.isNull()) return {};
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return QString::fromStdString(Json::writeString(w, v));
}

// Accepts the forms true, a number other than 0 and the exact text "true". "True", "1" as text,
// null, arrays and objects count as false.
bool flagOf(const Json::Value& v) {
  if (v.isBool()) return v.asBool();
  if (v.isNumeric()) return v.asDouble() != 0;
  if (v.isString()) return v.asString() == "true";
  return false;
}

// The answer body with the value of member "ID" (the peer-to-peer password) replaced by "***".
QString redactedBody(const QByteArray& body) {
  Json::Value root;
  std::string error;
  if (parseObject(body, root, error)) {
    if (root.isMember("ID")) root["ID"] = "***";
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return QString::fromStdString(Json::writeString(w, root));
  }
  // Not an object: nothing of it can be trusted to be free of the secret.
  return body.contains("\"ID\"") ? QStringLiteral("***") : QString::fromUtf8(body);
}

QString statusPart(const TApiClient::Reply& r) {
  return QString::number(r.status) + ' ' + r.statusText;
}

QString exceptionPart(const TApiClient::Reply& r) {
  return QStringLiteral("    EXCEPTION: HTTP/1.1 ") + statusPart(r);
}

// Redirects count as errors, since request() does not ask libcurl to follow them. A 204 is no
// error here, yet the callers still refuse it because they want exactly 200.
bool httpError(const TApiClient::Reply& r) { return r.status < 200 || r.status > 299; }

}  // namespace

TApiClient::TApiClient() { globalInit(); }
TApiClient::TApiClient(const Endpoint& endpoint) : endpoint_(endpoint) { globalInit(); }

// The base path and `path` are filled in by one arg() call, so a "%1" inside `path` is not taken
// for a place marker.
QString TApiClient::url(const QString& path) const {
  return QStringLiteral("https://%1:%2%3%4")
      .arg(endpoint_.host)
      .arg(endpoint_.port)
      .arg(QLatin1String(kBasePath), path);
}

// Changes no state of the client: a new token in the answer is only reported in the Reply, and the
// caller decides whether to keep it.
TApiClient::Reply TApiClient::request(bool post, const QString& path, const QByteArray& body,
                                      bool withToken) const {
  Reply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    reply.error = QStringLiteral("cannot create an HTTP client");
    return reply;
  }
  CURL* h = curl.get();
  // u, ca, collected, the header list and `body` must all live until curl_easy_perform returns;
  // libcurl does not copy the header list or the POST data.
  const QByteArray u = url(path).toUtf8();
  Collected collected;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  QByteArray auth;
  if (withToken) {
    // A header on one line only: a token holding a line break is cut there.
    QByteArray t = token_.toUtf8();
    const qsizetype br = t.indexOf('\r') >= 0 ? t.indexOf('\r') : t.indexOf('\n');
    if (br >= 0) t.truncate(br);
    auth = "Authorization: " + t;
    headers = curl_slist_append(headers, auth.constData());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, u.constData());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals for its time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host that was asked for, besides having a
  // valid chain.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const QByteArray ca = endpoint_.caFile.toLocal8Bit();
  // Left unset for an empty path, so that libcurl keeps its default store of roots.
  if (!ca.isEmpty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.constData());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(endpoint_.connectTimeoutMs));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint_.totalTimeoutMs));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.constData());
    // The size is given explicitly, so the body is taken by length and not up to a first NUL. With
    // size 0, as in KeepAlive() and Logout(), an empty POST is sent.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Status 0 means that no response line arrived at all. Here and in the next case `answered`
  // stays false, so callers treat a half-received answer, including a body cut off by onBody(), as
  // a lost connection.
  if (code != CURLE_OK && status == 0) {
    reply.error = QString::fromUtf8(curl_easy_strerror(code));
    return reply;
  }
  if (code != CURLE_OK) {
    // The status came but the body did not (a stall or a cut connection).
    reply.error = QString::fromUtf8(curl_easy_strerror(code));
    return reply;
  }
  reply.answered = true;
  reply.status = status;
  reply.body = collected.body;
  const QList<QByteArray> parts = collected.statusLine.split(' ');
  // The reason phrase may hold spaces: "HTTP/1.1 404 Not Found" splits into four parts, and those
  // from the third on are joined again to "Not Found".
  if (parts.size() > 2) reply.statusText = QString::fromLatin1(parts.mid(2).join(' '));
  for (const QByteArray& header : collected.headers) {
    const qsizetype colon = header.indexOf(':');
    // Skips a line without a colon or with an empty name. Header names are compared in lower case
    // because HTTP ignores their case; if Authorization occurs twice, the last one wins.
    if (colon <= 0) continue;
    if (header.left(colon).trimmed().toLower() != "authorization") continue;
    reply.hasAuthorization = true;
    reply.authorization = QString::fromUtf8(header.mid(colon + 1).trimmed());
  }
  return reply;
}

// The logged-in flag is dropped before the request and set again only at the very end, so every
// early return leaves the client logged out. The request goes without a token, as this call is
// what obtains one.
int TApiClient::Login(const QString& username, const QString& password) {
  isLoggedIn_ = false;
  JsonWriter w;
  w.beginObject();
  w.key("Username").string(username).key("Password").string(password);
  w.key("MajorVersion").string("0").key("MinorVersion").string("0");
  w.key("PatchVersion").string("0").key("RevisionNumber").string("0");
  w.endObject();
  const Reply r = request(true, QStringLiteral("/login"), w.text().toUtf8(), false);
  if (!r.answered) {
    ShowWarningMessage(QStringLiteral("No connection to server"));
    debugLines << QStringLiteral("ERROR in login: Unable to call the API. Reason: ") + r.error;
    return -1;
  }
  if (httpError(r)) {
    // Wrong credentials get their own result and no message here, so the caller can tell them from
    // the other failures, for which a message is shown.
    if (r.status == 401) {
      debugLines << QStringLiteral("NOT AUTHENTICATED: Wrong username or password.");
      return -2;
    }
    const QString text = QStringLiteral("ERROR: Could not authenticate. ResponseCode: ") +
                         statusPart(r) + exceptionPart(r);
    debugLines << text;
    ShowInfoMessage(text);
    return -1;
  }
  // Reached by the success codes other than 200, such as 204.
  if (r.status != 200) {
    debugLines << QStringLiteral("ERROR: Could not authenticate. ResponseCode: ") + statusPart(r);
    return -1;
  }
  if (!r.body.isEmpty()) {
    Json::Value root;
    std::string error;
    if (!parseObject(r.body, root, error)) {
      debugLines << QStringLiteral("ERROR in login: Unable to call the API. Reason: ") +
                        QString::fromStdString(error);
      return -1;
    }
    const Json::Value& flags = member(root, "PermissionFlags");
    // The size is checked before the loop so that permissions_ is filled completely or not
    // touched. Flags beyond the first 64 are ignored.
    if (!flags.isArray() || flags.size() < 64) {
      debugLines << QStringLiteral("ERROR in login: Unable to call the API. Reason: ") +
                        QStringLiteral("fewer than 64 permission flags");
      return -1;
    }
    for (Json::ArrayIndex i = 0; i < 64; ++i) permissions_[i] = flagOf(flags[i]);
  }
  // Flag 10 is the one CanUseDatalogger() reports. Without it the login ends before the token is
  // taken over. On a new client the flags are all false, so an answer with an empty body also ends
  // here.
  if (!permissions_[10]) return -3;
  // Kept exactly as the portal sent it, scheme word included, because request() puts token_ behind
  // "Authorization: " unchanged.
  token_ = r.authorization;
  isLoggedIn_ = true;
  return 0;
}

// Makes no request, so 0 says only that the text is not blank; whether the portal accepts the
// token shows at the next call. The scheme word is added here, so `jwt` must come without it.
// permissions_ is left as it is.
int TApiClient::SetAccessToken(const QString& jwt) {
  if (jwt.trimmed().isEmpty()) return -1;
  token_ = QStringLiteral("Bearer ") + jwt;
  isLoggedIn_ = true;
  return 0;
}

int TApiClient::KeepAlive() {
  debugLines << QStringLiteral("Calling url: ") + url(QStringLiteral("/keepAlive"));
  const Reply r = request(true, QStringLiteral("/keepAlive"), QByteArray(), true);
  if (!r.answered) {
    debugLines << r.error;
    return -1;
  }
  int result = -1;
  // An error status does not return here: it falls through to the last debug line, so such a call
  // logs two lines, and `result` carries -3 for 401 or -1 for the rest.
  if (httpError(r)) {
    if (r.status == 401) {
      debugLines << QStringLiteral("UNAUTHORIZED: Not logged in.");
      result = -3;
    } else {
      debugLines << QStringLiteral("ERROR: Request failed with Errorcode: ") + statusPart(r) +
                        exceptionPart(r);
    }
  }
  if (r.status == 200) {
    // An answer without the header keeps the token the client has.
    if (r.hasAuthorization && !r.authorization.isEmpty()) token_ = r.authorization;
    return 0;
  }
  debugLines << QStringLiteral("ERROR: Could not authenticate. ResponseCode: ") + statusPart(r);
  return result;
}

// Shared by the device and offline calls. `credentials` is written only after a 200 with a JSON
// object; on failure it keeps what the caller had in it. A member missing from the answer gives an
// empty field, still with result 0.
int TApiClient::credentialsRequest(const QString& path, TCredentials& credentials) {
  debugLines << QStringLiteral("Calling url: ") + url(path);
  const Reply r = request(false, path, QByteArray(), true);
  if (!r.answered) {
    debugLines << QStringLiteral("s: ");
    debugLines << QStringLiteral("ERROR: Unable to call the API. Reason: ") + r.error;
    return -1;
  }
  if (httpError(r)) {
    if (r.status == 401) {
      debugLines << QStringLiteral("UNORTHORIZED: Not logged in.");
      return -3;
    }
    debugLines << QStringLiteral("ERROR: Could not authenticate. ResponseCode: ") + statusPart(r) +
                      exceptionPart(r);
    return -1;
  }
  if (r.status != 200) {
    debugLines << QStringLiteral("ERROR: Could not authenticate. ResponseCode: ") +
                      QString::number(r.status);
    return -1;
  }
  if (r.body.isEmpty()) {
    debugLines << QStringLiteral("ERROR: Could not parse the result from login.");
    return -1;
  }
  Json::Value root;
  std::string error;
  if (!parseObject(r.body, root, error)) {
    // The body can hold a password, so it goes to the log only through redactedBody().
    debugLines << QStringLiteral("s: ") + redactedBody(r.body);
    debugLines << QStringLiteral("ERROR: Unable to call the API. Reason: ") +
                      QString::fromStdString(error);
    return -1;
  }
  credentials.Username = textOf(member(root, "User"));
  credentials.Password = textOf(member(root, "ID"));
  return 0;
}

// During an offline session no request is made and the output is blanked, so the caller cannot go
// on with old credentials. Otherwise the path is built as "/devices/<id>/0/Tarvouser".
int TApiClient::GetTarvoUserInfo(const QString& deviceID, TCredentials& credentials) {
  if (isLocalSession_) {
    credentials = TCredentials{};
    return -1;
  }
  return credentialsRequest(QStringLiteral("/devices/%1/%2/Tarvouser").arg(deviceID, "0"),
                            credentials);
}

// Fetches into a local variable first, so a failed call changes neither creds_ nor the session
// flag.
int TApiClient::BeginOfflineSession() {
  TCredentials credentials;
  const int result = credentialsRequest(QStringLiteral("/Tarvouser"), credentials);
  if (result != 0) return result;
  creds_ = credentials;
  isLocalSession_ = true;
  return 0;
}

// Answers from the stored copy without a request; before a successful BeginOfflineSession() it
// fails and leaves the output alone.
int TApiClient::GetOfflineSessionCredentials(TCredentials& credentials) const {
  if (!isLocalSession_) return -1;
  credentials = creds_;
  return 0;
}

int TApiClient::Logout() {
  // Must come before the clearing below, because the request still needs token_.
  const Reply r = request(true, QStringLiteral("/logout"), QByteArray(), true);
  int result = -1;
  if (!r.answered) {
    debugLines << QStringLiteral("ERROR in logout: Unable to call the API. Reason: ") + r.error;
  } else if (httpError(r)) {
    if (r.status == 401) {
      debugLines << QStringLiteral("UNORTHORIZED: Not logged in.");
      result = -3;
    } else {
      debugLines << QStringLiteral("ERROR: Could not authenticate. ResponseCode: ") +
                        statusPart(r) + exceptionPart(r);
    }
  } else if (r.status == 200) {
    result = 0;
  } else {
    debugLines << QStringLiteral("ERROR: Could not authenticate. ResponseCode: ") +
                      QString::number(r.status);
  }
  // Done whatever the portal answered: even when the result is -1 or -3, the client forgets its
  // token and credentials.
  isLoggedIn_ = false;
  token_.clear();
  creds_ = TCredentials{};
  return result;
}

}  // namespace brannic
