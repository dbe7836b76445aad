/*
 * Builds form posts for the portal, sends them over https and turns the line-based replies into
 * error codes and texts. Profile creation is a fixed sequence in AbstractProfileProducer::produce,
 * whose virtual steps let the two producers differ in what they post and how they report a
 * refusal. PortalFacade creates a producer for one call, or posts directly for sign-up and
 * password reset. Every post goes through portalUrl and postPortalForm, so the scheme check, time
 * limit and size limit apply to all of them. The key made for a request lives in the user's
 * certificate cache until the signed certificate is saved or cleanupKey is called.
 */
#include "app/client/impl/http_client/portal_facade.h"

#include <climits>
#include <memory>
#include <optional>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "crypto/certificate.h"
#include "crypto/certificatefilecache.h"
#include "crypto/certificatestore.h"
#include "crypto/openssl_ptr.h"
#include "util/http_utils.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

namespace {

constexpr char kPemBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kDataDirError[] = "Could not access Tarvo data directory";
// Compared as a whole string, separator included, so "https" without "://" is refused as well.
const std::string kRequiredScheme = "https://";

// The portal URL of `path`; nothing, with an error line, when the configured scheme is not
// https (a password or a request must never travel in the clear).
std::optional<std::string> portalUrl(const std::string& portalHost, const std::string& path) {
  const std::string scheme = Configuration::portalUrlScheme();
  if (scheme != kRequiredScheme) {
    TLOG(error) << "Portal URL scheme '" << scheme << "' refused: the portal is reached over "
                << kRequiredScheme << " only";
    return std::nullopt;
  }
  // Nothing is inserted between host and path, so the path has to bring its own leading slash.
  return scheme + portalHost + path;
}

// Posts the form; true when the portal answered 200 to 299 (the body then in `body`).
bool postPortalForm(const std::string& url, const std::string& formBody, std::string* body) {
  HttpRequest request("POST", url);
  request.setFormBody(formBody);
  // Both limits must be set before submitHttpRequest, which takes the request as it stands at that
  // moment.
  request.timeLimitMs = PortalFacade::kRequestTimeLimitMs;
  request.maxFileSize = PortalFacade::kMaxReplyBytes;
  const std::optional<HttpResponse> response = submitHttpRequest(request);
  if (!response) return false;
  // A status such as 302 or 404 that arrives here is a failure. Only the status and URL are
  // logged; the form body stays out of the log because it can hold passwords. `body` is written
  // only on success.
  if (response->status < 200 || response->status > 299) {
    TLOG(error) << "Portal answered HTTP status " << response->status << " for " << url;
    return false;
  }
  if (body != nullptr) *body = response->body;
  return true;
}

bool portalPost(const std::string& portalHost, const std::string& path, const std::string& formBody,
                std::string* body) {
  const std::optional<std::string> url = portalUrl(portalHost, path);
  // The && keeps the form from being posted at all when portalUrl refused the scheme.
  return url && postPortalForm(*url, formBody, body);
}

// Optional sign, decimal digits, no blanks, within 32 bits.
bool parseSignedInt(const std::string& text, int& value) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Catches the empty string and a lone sign. As on every failure, `value` is left unchanged.
  if (at == text.size()) return false;
  long long magnitude = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    magnitude = magnitude * 10 + (text[at] - '0');
    // The bound is one above INT_MAX so that "-2147483648" gets through. Testing after each digit
    // also keeps a very long digit string from overflowing the long long.
    if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
  }
  const long long signedValue = negative ? -magnitude : magnitude;
  // "+2147483648" passes the loop's bound, since the sign is not considered there, and is rejected
  // here.
  if (signedValue > INT_MAX || signedValue < INT_MIN) return false;
  value = static_cast<int>(signedValue);
  return true;
}

// Callers keep the store in a local variable and use the returned cache within one expression, so
// the store outlives that use.
std::shared_ptr<CertificateFileCache> userCache(CertificateStore& store) {
  return CertificateFileCache::createUserCache(store, true);
}

}  // namespace

// --- AbstractProfileProducer ----------------------------------------------------------------

AbstractProfileProducer::AbstractProfileProducer(std::string portalHost, std::string email,
                                                 std::string keyPassword)
    : portalHost_(std::move(portalHost)),
      email_(std::move(email)),
      keyPassword_(std::move(keyPassword)) {}

AbstractProfileProducer::~AbstractProfileProducer() = default;

// Runs createCsr, submitRequest, parseResponse, extractCert, certificateMatchesRequest, getDataDir
// and saveCert in that order and stops at the first failure. From the moment createCsr has
// succeeded, each failing exit has to call cleanupKey; a new step added below needs the same.
bool AbstractProfileProducer::produce(int& errorCode, std::string& errorText) {
  std::string request;
  if (!createCsr(request, errorCode, errorText)) {
    TLOG(error) << "createCsr failed: " << errorText;
    return false;
  }
  // Presets the code for the signing steps. submitRequest, extractCert and
  // certificateMatchesRequest have no code parameter and the base parseResponse leaves its own
  // alone, so this value is what their failures report. Later steps overwrite it with their own
  // code.
  errorCode = CERT_SIGNING_ERROR;
  errorText = "(internal error)";

  std::string response;
  if (!submitRequest(request, response)) {
    errorText = "Error submitting certificate request";
    TLOG(error) << "submitRequest failed: " << errorText;
    cleanupKey();
    return false;
  }
  if (response.empty()) {
    errorText = "Empty response from server.";
    TLOG(error) << "parse failed: " << errorText;
    cleanupKey();
    return false;
  }
  TLOG(debug) << "Got response from signing server: " << response;

  std::vector<std::string> fields;
  std::size_t headerCount = 0;
  if (!parseResponse(response, fields, headerCount, errorCode, errorText)) {
    TLOG(error) << "parseResponse failed: " << errorText;
    cleanupKey();
    return false;
  }
  std::string certificate;
  // The order matters: the match check needs the certificate text that extractCert fills in.
  // Nothing is saved until both have passed, so a certificate for another e-mail or key never
  // reaches saveCert.
  if (!extractCert(response, fields, headerCount, certificate, errorText) ||
      !certificateMatchesRequest(certificate, request, email_, errorText)) {
    TLOG(error) << "extractCert failed: " << errorText;
    cleanupKey();
    return false;
  }
  std::string dir;
  if (!getDataDir(dir, errorCode, errorText)) {
    TLOG(error) << "getDataDir failed: " << errorText;
    cleanupKey();
    return false;
  }
  if (!saveCert(dir, certificate, errorCode, errorText)) {
    TLOG(error) << "saveCert failed: " << errorText;
    cleanupKey();
    return false;
  }
  // Only the code is reset. `errorText` may still hold the preset from above, so it has a meaning
  // only after a false result.
  errorCode = OK;
  return true;
}

std::vector<std::string> AbstractProfileProducer::splitResponse(const std::string& response) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // The <= lets a final empty piece end the loop normally. For "0\nok\n\nX" the pieces are "0",
  // "ok", an empty one that is dropped, and "X". A carriage return is not a separator and stays
  // part of its field.
  while (start <= response.size()) {
    std::size_t end = response.find('\n', start);
    if (end == std::string::npos) end = response.size();
    if (end > start) fields.push_back(response.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// With headerCount 2, "0\nok" fails because a third field is expected, and "7\nbad password" gives
// "The server operation failed: bad password (error code 7)". A lone "7" is reported as a missing
// header, because the field count is tested before the status.
bool AbstractProfileProducer::checkResponseHeader(const std::vector<std::string>& fields,
                                                  std::string& errorText, std::size_t headerCount) {
  // The separate empty() test protects fields[0] when a caller passes a headerCount of 0.
  if (fields.size() < headerCount || fields.empty()) {
    errorText = "The signing server returned a malformed response (missing header - only found " +
                std::to_string(fields.size()) + " fields)";
    return false;
  }
  if (fields[0] == "0") {
    if (fields.size() >= headerCount + 1) return true;
    errorText = "The signing server returned a malformed response (expected " +
                std::to_string(headerCount + 1) + " fields, got " + std::to_string(fields.size()) +
                ")";
    return false;
  }
  const std::string message = fields.size() > 1 ? fields[1] : std::string();
  errorText = "The server operation failed: " + message + " (error code " + fields[0] + ")";
  return false;
}

bool AbstractProfileProducer::extractCert(const std::string& response,
                                          const std::vector<std::string>& fields,
                                          std::size_t headerCount, std::string& certificate,
                                          std::string& errorText) {
  if (fields.size() < headerCount + 1) {
    errorText = "Internal error - never here (extractCert)";
    return false;
  }
  // sizeof counts the terminating zero, hence the -1. A field shorter than the marker compares
  // unequal, so no length check is needed first.
  if (fields[headerCount].compare(0, sizeof(kPemBegin) - 1, kPemBegin) != 0) {
    errorText = "The signing server returned a malformed response (missing certificate): [" +
                response + "]";
    return false;
  }
  // The certificate is cut from the raw reply instead of being joined from the fields, which keeps
  // its line feeds. For "0\nok\n-----BEGIN CERTIFICATE-----..." and headerCount 2, `at` moves to 2
  // and then to 5, where the PEM text begins.
  std::size_t at = 0;
  for (std::size_t line = 0; line < headerCount; ++line) {
    at = response.find('\n', at);
    if (at == std::string::npos) {
      TLOG(error) << "Internal error - never here (tokenizer result inconsistency)";
      return false;
    }
    ++at;
  }
  certificate = response.substr(at);
  TLOG(debug) << "Retrieved signed certificate from portal: " << certificate;
  return true;
}

// Compares the name first and then the public key, since a certificate with the right name but
// another key would not work with the private key made for this request. Text that does not parse
// passes here, so true alone does not prove that a certificate was present.
bool AbstractProfileProducer::certificateMatchesRequest(const std::string& certificatePem,
                                                        const std::string& requestPem,
                                                        const std::string& email,
                                                        std::string& errorText) {
  const std::shared_ptr<Certificate> certificate = Certificate::createFromPem(certificatePem);
  // Text that is no certificate at all is the saving step's to report.
  if (!certificate) return true;
  if (!certificate->isClientCertificate() || certificate->id() != email) {
    errorText = "The signing server returned a certificate for '" + certificate->id() +
                "' instead of '" + email + "'";
    return false;
  }
  // The BIO reads straight from requestPem without copying it, so the string has to stay alive and
  // unchanged until the request is parsed.
  BioPtr bio(BIO_new_mem_buf(requestPem.data(), static_cast<int>(requestPem.size())));
  X509_REQ* request = bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // The get0 calls return borrowed pointers owned by the request and the certificate; they must
  // not be freed here.
  const EVP_PKEY* requestKey = request != nullptr ? X509_REQ_get0_pubkey(request) : nullptr;
  const EVP_PKEY* certificateKey = X509_get0_pubkey(certificate->x509());
  // EVP_PKEY_eq returns 0 or a negative number for keys that differ or cannot be compared, so only
  // exactly 1 counts as equal.
  const bool same = requestKey != nullptr && certificateKey != nullptr &&
                    EVP_PKEY_eq(requestKey, certificateKey) == 1;
  // Freed only after the comparison, because requestKey points into the request. Freeing a null
  // request does nothing, so the parse failure needs no branch of its own.
  X509_REQ_free(request);
  // A failed PEM read leaves entries in OpenSSL's per-thread error queue; clearing it keeps later
  // OpenSSL calls on this thread from picking them up.
  ERR_clear_error();
  if (!same) {
    errorText = "The signing server returned a certificate for another key";
    return false;
  }
  return true;
}

void AbstractProfileProducer::csrResultToError(int result, int& errorCode, std::string& errorText) {
  errorCode = CERT_CREATION_ERROR;
  errorText = "Could not create certificate signing request (detailed error is " +
              std::to_string(result) + ")";
}

// On success both error outputs keep their values, which lets produce call this after its preset
// without losing it.
bool AbstractProfileProducer::getDataDir(std::string& dir, int& errorCode, std::string& errorText) {
  if (CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName())) return true;
  errorText = kDataDirError;
  TLOG(error) << errorText;
  errorCode = DATA_DIR_ACCESS_ERROR;
  return false;
}

// Makes the key and the request in one cache call, with kOverwrite as the mode. The first argument
// and the e-mail are the same as in cleanupKey; change them together, or the cleanup would ask for
// a different key.
bool AbstractProfileProducer::createCsr(std::string& request, int& errorCode,
                                        std::string& errorText) {
  std::string dir;
  if (!getDataDir(dir, errorCode, errorText)) return false;
  CertificateStore store(dir);
  const int result = userCache(store)->createKeyAndRequest(
      std::string(), email_, keyPassword_, CertificateFileCache::kOverwrite, request);
  if (result != 0) {
    csrResultToError(result, errorCode, errorText);
    return false;
  }
  return true;
}

// Reports nothing, not even a missing data directory, so the error that produce has already set
// remains the one the caller sees.
void AbstractProfileProducer::cleanupKey() {
  std::string dir;
  if (!CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName())) return;
  CertificateStore store(dir);
  userCache(store)->deleteTemporaryKey(std::string(), email_);
}

bool AbstractProfileProducer::parseResponse(const std::string& response,
                                            std::vector<std::string>& fields,
                                            std::size_t& headerCount, int& /*errorCode*/,
                                            std::string& errorText) {
  // Two header lines, status and message, come before the certificate. extractCert later uses the
  // same number both as a field index and as the count of line feeds to skip.
  headerCount = 2;
  fields = splitResponse(response);
  return checkResponseHeader(fields, errorText, headerCount);
}

bool AbstractProfileProducer::saveCert(const std::string& dir, const std::string& certificate,
                                       int& errorCode, std::string& errorText) {
  CertificateStore store(dir);
  // The result alone decides: 0 is success, kExists gets its own text, and any other number is put
  // into the text. All failures share CERT_SAVING_ERROR.
  const int result = userCache(store)->saveCertificate(std::string(), certificate, true);
  if (result == 0) {
    TLOG(debug) << "Certificate saved successfully";
    return true;
  }
  errorCode = CERT_SAVING_ERROR;
  errorText =
      result == CertificateFileCache::kExists
          ? "Error: Could not overwrite existing certificate"
          : "Could not save signed certificate (detailed error is " + std::to_string(result) + ")";
  TLOG(error) << errorText;
  return false;
}

bool AbstractProfileProducer::postForm(const std::string& path, const std::string& formBody,
                                       std::string& response) {
  return portalPost(portalHost_, path, formBody, &response);
}

// --- the two producers ------------------------------------------------------------------------

UserPasswordClientProfileProducer::UserPasswordClientProfileProducer(std::string portalHost,
                                                                     std::string email,
                                                                     std::string keyPassword,
                                                                     std::string portalPassword)
    : AbstractProfileProducer(std::move(portalHost), std::move(email), std::move(keyPassword)),
      portalPassword_(std::move(portalPassword)) {}

UserPasswordClientProfileProducer::~UserPasswordClientProfileProducer() = default;

bool UserPasswordClientProfileProducer::submitRequest(const std::string& request,
                                                      std::string& response) {
  // Each value is encoded separately. An unencoded "&" in a password would start a new field, and
  // a "+" in the base64 of the request would be read as a blank by a form decoder.
  const std::string body = "password=" + urlEncode(portalPassword_) +
                           "&email=" + urlEncode(email_) + "&csr=" + urlEncode(request);
  // Logs the request alone and not `body`, which contains the portal password.
  TLOG(user3) << "Submitting CSR: [" << request << "]";
  return postForm(Configuration::urlUserRegister(), body, response);
}

bool UserPasswordClientProfileProducer::parseResponse(const std::string& response,
                                                      std::vector<std::string>& fields,
                                                      std::size_t& headerCount, int& errorCode,
                                                      std::string& errorText) {
  // The base version does the parsing and writes the text; this override only changes the code.
  // Any reply that fails the header check becomes PORTAL_LOGIN_FAILURE, a malformed one included,
  // whereas TokenClientProfileProducer keeps CERT_SIGNING_ERROR for the same reply.
  if (AbstractProfileProducer::parseResponse(response, fields, headerCount, errorCode, errorText)) {
    return true;
  }
  // The portal reports a wrong e-mail or password this way.
  errorCode = PORTAL_LOGIN_FAILURE;
  return false;
}

TokenClientProfileProducer::TokenClientProfileProducer(std::string portalHost, std::string email,
                                                       std::string password, std::string token)
    : AbstractProfileProducer(std::move(portalHost), std::move(email), std::move(password)),
      token_(std::move(token)) {}

TokenClientProfileProducer::~TokenClientProfileProducer() = default;

bool TokenClientProfileProducer::submitRequest(const std::string& request, std::string& response) {
  // Goes to the same portal path as the password variant; the additional token field is what sets
  // this form apart.
  const std::string body = "password=" + urlEncode(keyPassword_) + "&token=" + urlEncode(token_) +
                           "&email=" + urlEncode(email_) + "&csr=" + urlEncode(request);
  return postForm(Configuration::urlUserRegister(), body, response);
}

// --- sign-up reply ----------------------------------------------------------------------------

SignupReply parseSignupReply(const std::string& body) {
  SignupReply reply;
  const std::vector<std::string> fields = AbstractProfileProducer::splitResponse(body);
  if (!fields.empty()) reply.first = fields[0];
  // parseSignedInt leaves status untouched on failure, so it stays 0, the same value as success.
  // Callers therefore have to test `ok` before they look at `status`.
  if (fields.empty() || !parseSignedInt(fields[0], reply.status)) return reply;
  reply.ok = true;
  if (fields.size() > 1) reply.message = fields[1];
  return reply;
}

// --- PortalFacade -----------------------------------------------------------------------------

PortalFacade::PortalFacade(const std::string& portalHost) : portalHost_(portalHost) {}

PortalFacade::~PortalFacade() = default;

bool PortalFacade::portalCreateProfile(const std::string& email, const std::string& keyPassword,
                                       const std::string& portalPassword, int& errorCode,
                                       std::string& errorText) {
  UserPasswordClientProfileProducer producer(portalHost_, email, keyPassword, portalPassword);
  return producer.produce(errorCode, errorText);
}

bool PortalFacade::portalCreateTokenProfile(const std::string& email, const std::string& password,
                                            const std::string& token, int& errorCode,
                                            std::string& errorText) {
  TokenClientProfileProducer producer(portalHost_, email, password, token);
  return producer.produce(errorCode, errorText);
}

bool PortalFacade::portalSignup(const std::string& email, const std::string& password,
                                int& errorCode, std::string& errorText,
                                const std::string& sessionId) {
  // Set first so that every exit without a more specific code reports INTERNAL_ERROR: no usable
  // answer, and a status number that is not in the table below.
  errorCode = INTERNAL_ERROR;
  std::string body = "email=" + urlEncode(email) + "&password=" + urlEncode(password);
  // Encoded like every field: raw, it could add fields to the form.
  if (!sessionId.empty()) body += "&sessionid=" + urlEncode(sessionId);
  std::string response;
  // A refused scheme, a failed transfer, a status outside 200 to 299 and an empty body all end
  // here with the same text; the log lines written earlier tell some of them apart.
  if (!portalPost(portalHost_, Configuration::urlSignup(), body, &response) || response.empty()) {
    errorText = "Empty response from server.";
    TLOG(error) << "parse failed: " << errorText;
    return false;
  }
  TLOG(debug) << "Got response from signup server: " << response;
  const SignupReply reply = parseSignupReply(response);
  if (!reply.ok) {
    errorCode = PORTAL_LOGIN_FAILURE;
    TLOG(error) << "Malformed status code from server: " << reply.first;
    return false;
  }
  // Copied before the status is judged, so the portal's message reaches the caller on success as
  // well as on refusal.
  errorText = reply.message;
  if (reply.status == 0) {
    TLOG(trace) << "Successfully requested account creation for user " << email;
    return true;
  }
  // The range test guards the table index. Status 2 reads kCodes[1], INVALID_EMAIL_ADDRESS, and 3
  // reads EMAIL_ADDRESS_IN_USE; 0 has already returned, and values such as -1 or 6 fall through to
  // the last log line.
  if (reply.status >= 1 && reply.status <= 5) {
    static const int kCodes[] = {INTERNAL_ERROR, INVALID_EMAIL_ADDRESS, EMAIL_ADDRESS_IN_USE,
                                 SYSTEM_ERROR, SYSTEM_ERROR};
    errorCode = kCodes[reply.status - 1];
    TLOG(error) << "Sign up failed - portal error code " << reply.status << " (tarvo ec "
                << errorCode << "): " << errorText;
    return false;
  }
  TLOG(error) << "Unexpected error " << reply.status << " from server: " << errorText;
  return false;
}

bool PortalFacade::portalRequestPasswordReset(const std::string& email) {
  const std::optional<std::string> url = portalUrl(portalHost_, Configuration::urlReset());
  // The reply text is not needed, so a null body is passed and the HTTP status alone decides.
  const bool answered = url && postPortalForm(*url, "email=" + urlEncode(email), nullptr);
  if (url) TLOG(trace) << "Sent password reset request for user " << email << " to " << *url;
  if (!answered) return false;

  // Only now: removing the profile before a refused request would lose the user's key.
  std::string dir;
  bool removed = false;
  if (CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName())) {
    CertificateStore store(dir);
    // Failing to remove the local files is only logged. The portal has accepted the reset by then,
    // so the result stays true either way.
    removed = userCache(store)->remove(email) == CertificateFileCache::kDone;
  } else {
    TLOG(error) << kDataDirError;
  }
  if (removed) {
    TLOG(info) << "Removed certificate and private key for '" << email << "'";
  } else {
    TLOG(warn) << "Could not remove certificate and private key for '" << email << "'";
  }
  return true;
}

}  // namespace tarvo
