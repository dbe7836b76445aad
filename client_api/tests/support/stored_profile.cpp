/*
 * Makes the subfolder it needs under the data directory, writes certificates there as PEM and sets
 * the file modes afterwards. A profile becomes two files that share one base name worked out from
 * the certificate's id, while a root is a single file under the name the caller gives.
 */
#include "support/stored_profile.h"

#include <filesystem>
#include <stdexcept>

#include <sys/stat.h>

#include "crypto/certificate.h"
#include "crypto/certificatefilecache.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tarvo::test {

namespace {

namespace fs = std::filesystem;

std::string folder(const std::string& dataDir, const char* name) {
  const std::string dir = dataDir + "/" + name;
  // Also makes dataDir when it is missing, and folders that already exist are accepted; a real
  // failure throws.
  fs::create_directories(dir);
  ::chmod(dataDir.c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace

std::string storeProfile(const std::string& dataDir, const Certificate& certificate,
                         const std::string& password) {
  // Tested before anything is written, so a certificate without a key leaves no lone .crt behind.
  if (certificate.privateKey() == nullptr) throw std::invalid_argument("profile without key");
  const std::string id = certificate.id();
  const std::string base = CertificateFileCache::fileBaseName("", id);
  const std::string dir = folder(dataDir, "users");
  writeFile(dir + "/" + base + ".crt", toPem(certificate.x509()));
  const std::string keyPath = dir + "/" + base + ".key";
  writeFile(keyPath, keyToPem(certificate.privateKey(), password, KeyFormat::Pkcs8));
  ::chmod(keyPath.c_str(), 0600);
  return id;
}

void storeRoot(const std::string& dataDir, const Certificate& certificate,
               const std::string& name) {
  const std::string dir = folder(dataDir, "roots");
  const std::string path = dir + "/" + name + ".crt";
  writeFile(path, toPem(certificate.x509()));
  ::chmod(path.c_str(), 0644);
}

}  // namespace tarvo::test
