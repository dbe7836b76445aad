// The library's requests to the portal: profile creation (a new key made here, its certificate
// signed by the portal after an e-mail/password login or against an invitation token), account
// sign-up and password reset. All are HTTPS form posts through submitHttpRequest, to the
// configured portalUrlScheme (only "https://" is accepted) + portal host + path. Everything runs
// on the calling thread and blocks for the request. Passwords and keys are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {

// Makes a profile: key and certificate request, post, check of the answer, certificate saved
// beside the key. Every failure after the key was made removes the temporary key again, so a
// failed creation leaves no file behind and an existing profile of the name untouched.
class AbstractProfileProducer {
 public:
  AbstractProfileProducer(std::string portalHost, std::string email, std::string keyPassword);
  virtual ~AbstractProfileProducer();
  AbstractProfileProducer(const AbstractProfileProducer&) = delete;
  AbstractProfileProducer& operator=(const AbstractProfileProducer&) = delete;

  // True with `errorCode` 0 when the profile was stored; else false with an internal error code
  // (CERT_CREATION_ERROR, CERT_SIGNING_ERROR, PORTAL_LOGIN_FAILURE, DATA_DIR_ACCESS_ERROR,
  // CERT_SAVING_ERROR) and a readable text.
  bool produce(int& errorCode, std::string& errorText);

  // The reply split at "\n", empty lines dropped.
  static std::vector<std::string> splitResponse(const std::string& response);
  // Status "0" with at least headerCount + 1 fields passes; every other form fails with its text.
  static bool checkResponseHeader(const std::vector<std::string>& fields, std::string& errorText,
                                  std::size_t headerCount);
  // The certificate: the reply after its headerCount-th line feed, when the field after the
  // header starts a PEM certificate.
  static bool extractCert(const std::string& response, const std::vector<std::string>& fields,
                          std::size_t headerCount, std::string& certificate,
                          std::string& errorText);
  // Whether `certificatePem` is a certificate for `email` over the public key of `requestPem`.
  static bool certificateMatchesRequest(const std::string& certificatePem,
                                        const std::string& requestPem, const std::string& email,
                                        std::string& errorText);
  // CERT_CREATION_ERROR and its text for a non-zero result of the certificate file cache.
  static void csrResultToError(int result, int& errorCode, std::string& errorText);
  // The user data directory; false with DATA_DIR_ACCESS_ERROR when there is none.
  static bool getDataDir(std::string& dir, int& errorCode, std::string& errorText);

 protected:
  virtual bool createCsr(std::string& request, int& errorCode, std::string& errorText);
  virtual void cleanupKey();
  virtual bool submitRequest(const std::string& request, std::string& response) = 0;
  virtual bool parseResponse(const std::string& response, std::vector<std::string>& fields,
                             std::size_t& headerCount, int& errorCode, std::string& errorText);
  virtual bool saveCert(const std::string& dir, const std::string& certificate, int& errorCode,
                        std::string& errorText);

  // Posts `formBody` to the portal path; true with the body for an answer of 200 to 299.
  bool postForm(const std::string& path, const std::string& formBody, std::string& response);

  std::string portalHost_;
  std::string email_;
  std::string keyPassword_;  // protects the new private key
};

// The portal signs after checking the e-mail and the portal password; a refusal is
// PORTAL_LOGIN_FAILURE.
class UserPasswordClientProfileProducer : public AbstractProfileProducer {
 public:
  UserPasswordClientProfileProducer(std::string portalHost, std::string email,
                                    std::string keyPassword, std::string portalPassword);
  ~UserPasswordClientProfileProducer() override;

 protected:
  bool submitRequest(const std::string& request, std::string& response) override;
  bool parseResponse(const std::string& response, std::vector<std::string>& fields,
                     std::size_t& headerCount, int& errorCode, std::string& errorText) override;

 private:
  std::string portalPassword_;
};

// The portal signs against an invitation token; the one password protects the key and goes to
// the portal.
class TokenClientProfileProducer : public AbstractProfileProducer {
 public:
  TokenClientProfileProducer(std::string portalHost, std::string email, std::string password,
                             std::string token);
  ~TokenClientProfileProducer() override;

 protected:
  bool submitRequest(const std::string& request, std::string& response) override;

 private:
  std::string token_;
};

// The status and message of a sign-up reply.
struct SignupReply {
  bool ok = false;    // the first field is a 32-bit decimal number
  std::string first;  // the first field as it came
  int status = 0;
  std::string message;  // the second field, "" when missing
};
SignupReply parseSignupReply(const std::string& body);

class PortalFacade {
 public:
  // Every portal post ends within this time, whatever the portal does (a reply that trickles in
  // would pass the client's low-speed rule for ever).
  static constexpr int kRequestTimeLimitMs = 30000;
  // Portal replies are a few lines and a certificate: a longer one is a failure, not kept.
  static constexpr std::int64_t kMaxReplyBytes = 64 * 1024;

  explicit PortalFacade(const std::string& portalHost);
  ~PortalFacade();
  PortalFacade(const PortalFacade&) = delete;
  PortalFacade& operator=(const PortalFacade&) = delete;

  bool portalCreateProfile(const std::string& email, const std::string& keyPassword,
                           const std::string& portalPassword, int& errorCode,
                           std::string& errorText);
  bool portalCreateTokenProfile(const std::string& email, const std::string& password,
                                const std::string& token, int& errorCode, std::string& errorText);
  // True when the portal accepted; else INTERNAL_ERROR, INVALID_EMAIL_ADDRESS,
  // EMAIL_ADDRESS_IN_USE, SYSTEM_ERROR or PORTAL_LOGIN_FAILURE (a reply that is no status) with
  // the portal's message. An empty session id is not sent.
  bool portalSignup(const std::string& email, const std::string& password, int& errorCode,
                    std::string& errorText, const std::string& sessionId = std::string());
  // True when the portal accepted the request (200 to 299); then, and only then, the local
  // profile of the e-mail is removed.
  bool portalRequestPasswordReset(const std::string& email);

 private:
  std::string portalHost_;
};

}  // namespace tarvo
