// User profiles on disk: per profile a PEM certificate "B.crt" and its private key "B.key"
// (encrypted PKCS#8 PEM, DES-EDE3-CBC under the profile password, owner-only), or "B.tpk" while
// the portal still has the certificate request. Files are looked for in the filter's folder of
// every directory of a `CertificateStore` and written only below its base directory.
//
// A cache is made for one operation and scans the directories when constructed; operations
// that write files do not update its index (a later cache sees them). Used on one thread; two
// caches share only the files. Nothing throws: failures are result codes or null certificates.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tarvo {

class Certificate;
class CertificateFilter;
class CertificateStore;

class CertificateFileCache {
 public:
  // Result codes of the file operations.
  enum Result : int {
    kDone = 0,
    kFailed = 1,         // a key, request or certificate not made or written, a text that is
                         // not a certificate, or a certificate file not removed
    kExists = 2,         // the key file (when saving: the certificate file) exists, no overwrite
    kInvalidId = 3,      // the file base name is empty
    kUnknownId = 4,      // the id is not in the index
    kKeyNotRemoved = 8,  // the key file could not be removed
    kNoKeys = 9,         // the cache does not manage keys
    kRenameFailed = 10,  // the temporary key was not renamed; the saved certificate was removed
    kTempKeyNotDeleted = 11,
    kEmptyPassword = 12,
    kEmptyCommonName = 13,
  };
  // Flags of createKeyAndRequest.
  static constexpr int kOverwrite = 1;
  static constexpr int kFinalKey = 4;  // write "B.key" at once instead of "B.tpk"

  // A cache of user profiles ("users", CertListUserFilter). `store` must outlive the cache.
  static std::shared_ptr<CertificateFileCache> createUserCache(CertificateStore& store,
                                                               bool needKey);

  // With `needKey`, only certificates whose key file exists are indexed (by the filter's id)
  // and key operations are allowed; without, every accepted certificate is indexed by its file
  // base name. Scans at once.
  CertificateFileCache(CertificateStore& store, std::shared_ptr<CertificateFilter> filter,
                       bool needKey);
  ~CertificateFileCache();
  CertificateFileCache(const CertificateFileCache&) = delete;
  CertificateFileCache& operator=(const CertificateFileCache&) = delete;

  // Makes sure "users", "devices" and "roots" exist below the base directory (the store's
  // initialisation; remembered once it succeeded, tried again otherwise).
  bool ensureFolders();

  // The profile's certificate, with its private key when the cache needs keys; null with
  // `errorCode` CERT_ID_NOT_FOUND, CERT_FILE_NOT_FOUND, CERT_FILE_INVALID, CERT_INVALID_PSW
  // (wrong password or bad key) or CERT_KEY_FILE_MISSING (the failure of the last directory
  // holding the file). `quiet` silences the certificate loaders.
  std::shared_ptr<Certificate> getCertificate(const std::string& id, const std::string& password,
                                              int& errorCode, bool quiet = false) const;
  // getCertificate keyed by the file base name made from `id`, with an empty password (for a
  // cache without keys, whose index holds file base names).
  std::shared_ptr<Certificate> getCertificateByName(const std::string& id, int& errorCode,
                                                    bool quiet = false) const;
  // Replaces `ids` with the index keys, byte-wise ordered; returns their number.
  std::size_t listIds(std::vector<std::string>& ids) const;

  // A new 1024-bit key and a self-signed certificate "CN=`commonName`", written as B.key and
  // B.crt below the base directory. Any need of keys is ignored. Result 0, 1, 2, 3, 12, 13.
  int createCertificate(const std::string& explicitName, const std::string& commonName,
                        const std::string& password, bool overwrite);
  // A new 1024-bit key written as B.tpk (B.key with kFinalKey) and a certificate request for
  // `email` (PEM) into `request`. Result 0, 1, 2, 3, 9, 12.
  int createKeyAndRequest(const std::string& explicitName, const std::string& email,
                          const std::string& password, int flags, std::string& request);
  // Stores the portal's signed certificate as B.crt and, with keys, renames B.tpk to B.key.
  // Result 0, 1, 2, 3, 10.
  int saveCertificate(const std::string& explicitName, const std::string& pem, bool overwrite);
  // Removes B.tpk after the portal refused to sign. Result 0, 3, 9, 11.
  int deleteTemporaryKey(const std::string& explicitName, const std::string& email);
  // Removes the profile's B.crt, B.key and B.tpk and its index entry. Result 0, 1, 4, 8.
  int remove(const std::string& id);

  // Renames a file of the base directory's folder. With `onlyIfPresent`, a missing source is
  // success.
  bool renameFile(const std::string& oldBase, const std::string& oldExtension,
                  const std::string& newBase, const std::string& newExtension, bool onlyIfPresent);

  // The explicit name, else the id with "@" as "_at_", made safe as a file name; "" for an
  // invalid id (empty, or a name that would leave the folder).
  static std::string fileBaseName(const std::string& explicitName, const std::string& id);

 private:
  void scan();
  // (found, total) of one folder.
  std::pair<int, int> scanDirectory(const std::string& dir);
  void add(const std::string& id, const std::string& base, const std::string& dir);
  // base directory / folder; "" when the base directory is empty.
  std::string writeDir() const;
  int writeKeyFile(const std::string& path, const std::string& password, EVP_PKEY* key);
  int writeCertificateFile(const std::string& path, X509* x509);

  CertificateStore& store_;
  std::shared_ptr<CertificateFilter> filter_;
  bool needKey_;
  std::map<std::string, std::string> index_;  // id -> file base name
};

}  // namespace tarvo
