// The work behind the profile functions of the C interface: a profile signed by the portal, a
// self-signed profile, the list of stored profiles and a profile's fingerprint. The client
// facade checks start-up, holds its mutex as each operation requires and passes its user data
// directory and its two status tables; these functions do the rest and return the status.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarvo {

class ProfileOperations {
 public:
  // One of the facade's tables: an internal error code, or a certificate file cache result, to
  // a status of the C interface.
  using StatusMapper = std::function<int(int)>;

  // Key made here, certificate signed by the portal at Configuration::urlPortalHost() after a
  // login with `email` and `password` (which also protects the key). 0, or `mapStatusToApiCode`
  // of the producer's error code (logged with its text).
  static int createProfile(const std::string& email, const std::string& password,
                           const StatusMapper& mapStatusToApiCode);
  // A new key and a self-signed certificate for `commonName` below `userDataDir`, replacing a
  // profile of that name. 0, or `mapCertificateCacheResult` of the cache's result.
  static int createSelfSignedProfile(const std::string& userDataDir, const std::string& commonName,
                                     const std::string& password,
                                     const StatusMapper& mapCertificateCacheResult);
  // The ids of the stored profiles (certificate with key) in the data directory looked up
  // afresh, byte-wise ordered; none when there is no data directory.
  static std::vector<std::string> getCertificates();
  // Whether a profile with exactly this id (case-sensitive) is stored below `userDataDir`.
  static bool certificateExists(const std::string& userDataDir, const std::string& id);
  // The first 16 bytes of the SHA-256 of the profile certificate's public key into
  // `fingerprint`: 0; 5 for an unknown id; 18 when the certificate cannot be read or digested.
  // `fingerprint` is written only for 0; a null `fingerprint` gives 18 after the id check.
  static int getFingerprint(const std::string& userDataDir, const std::string& id,
                            unsigned char* fingerprint);
};

}  // namespace tarvo
