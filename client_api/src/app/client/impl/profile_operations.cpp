/*
 * Creates, lists and looks up user certificates without keeping state between calls. The portal
 * operation goes through PortalFacade; each of the others builds its own CertificateStore on a
 * directory and a file cache over it, so it works from that directory alone. Failures while
 * creating a profile go through the caller's mapper, whereas the fingerprint lookup returns its
 * own fixed statuses and relies on certificateExists to tell an unknown id from an unreadable one.
 */
#include "app/client/impl/profile_operations.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "app/client/impl/http_client/portal_facade.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "crypto/certificate.h"
#include "crypto/certificatefilecache.h"
#include "crypto/certificatestore.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

namespace {

// Seconds since `start` on the monotonic clock (milliseconds / 1000).
double secondsSince(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The count becomes a double before the division, so 1234 ms gives 1.234 and not 1.
  return static_cast<double>(elapsed.count()) / 1000;
}

// These are returned without passing through a mapper, so they must already be statuses of the C
// interface.
constexpr int kStatusOk = 0;
constexpr int kStatusCertificateNotFound = 5;
constexpr int kStatusFailed = 18;

}  // namespace

int ProfileOperations::createProfile(const std::string& email, const std::string& password,
                                     const StatusMapper& mapStatusToApiCode) {
  const auto start = std::chrono::steady_clock::now();
  PortalFacade portal(Configuration::urlPortalHost());
  int errorCode = 0;
  std::string errorText;
  if (portal.portalCreateProfile(email, password, password, errorCode, errorText)) {
    TLOG(trace) << "Cert sign succeeded in " << secondsSince(start) << " seconds";
    return kStatusOk;
  }
  TLOG(error) << "Could not create profile: status " << errorCode << " - " << errorText;
  return mapStatusToApiCode(errorCode);
}

int ProfileOperations::createSelfSignedProfile(const std::string& userDataDir,
                                               const std::string& commonName,
                                               const std::string& password,
                                               const StatusMapper& mapCertificateCacheResult) {
  const auto start = std::chrono::steady_clock::now();
  CertificateStore store(userDataDir);
  const int result = CertificateFileCache::createUserCache(store, true)
                         ->createCertificate(std::string(), commonName, password, true);
  // The mapper sees only results other than kDone, so success does not depend on what its table
  // holds.
  if (result != CertificateFileCache::kDone) return mapCertificateCacheResult(result);
  TLOG(trace) << "Cert sign succeeded in " << secondsSince(start) << " seconds";
  return kStatusOk;
}

std::vector<std::string> ProfileOperations::getCertificates() {
  std::string dir;
  if (!CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName())) {
    // Whatever a failed lookup left in the string is discarded, so the store below gets an empty
    // directory and not a partial path.
    dir.clear();
  }
  std::vector<std::string> ids;
  // An empty directory lists nothing (the store never reads relative to the working folder).
  CertificateStore store(dir);
  CertificateFileCache::createUserCache(store, true)->listIds(ids);
  return ids;
}

bool ProfileOperations::certificateExists(const std::string& userDataDir, const std::string& id) {
  CertificateStore store(userDataDir);
  std::vector<std::string> ids;
  CertificateFileCache::createUserCache(store, true)->listIds(ids);
  for (const std::string& name : ids) {
    TLOG(trace) << "Got cert '" << name << "'";
    if (name == id) return true;
  }
  TLOG(trace) << "Cert '" << id << "' not found";
  return false;
}

int ProfileOperations::getFingerprint(const std::string& userDataDir, const std::string& id,
                                      unsigned char* fingerprint) {
  // The id is checked before the pointer, so an unknown id gives 5 even when the pointer is null.
  if (!certificateExists(userDataDir, id)) return kStatusCertificateNotFound;
  if (fingerprint == nullptr) return kStatusFailed;
  TLOG(trace) << "Creating certlist for " << userDataDir;
  CertificateStore store(userDataDir);
  int errorCode = 0;
  const std::shared_ptr<Certificate> certificate =
      CertificateFileCache::createUserCache(store, false)->getCertificateByName(id, errorCode);
  // The id was listed a moment ago, but its certificate can still fail to load, for example if it
  // was removed in between; that gives 18, not 5.
  if (!certificate) {
    TLOG(warn) << "Could not get certificate, error code is " << errorCode;
    return kStatusFailed;
  }
  const std::optional<Fingerprint> digest = certificate->fingerprint();
  if (!digest) return kStatusFailed;
  const TruncatedFingerprint truncated = truncateFingerprint(*digest);
  // No buffer length is passed in, so the caller must provide room for the whole truncated digest
  // of 16 bytes.
  std::memcpy(fingerprint, truncated.data(), truncated.size());
  return kStatusOk;
}

}  // namespace tarvo
