/*
 * Makes the directories, then writes the client certificate, the root and lastly the private key;
 * a failed write returns false and leaves earlier files in place.
 */
#include "world/stored_identity.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "crypto/certificate.h"
#include "crypto/certificatefilecache.h"

namespace tarvo::testing {

bool storeIdentity(const std::string& dataDir, const Certificate& client, const Certificate& root,
                   const std::string& password) {
  namespace fs = std::filesystem;
  // Keeps create_directories from throwing; a directory that could not be made shows up as a
  // failed write below.
  std::error_code error;
  fs::create_directories(dataDir + "/users", error);
  fs::create_directories(dataDir + "/roots", error);
  for (const std::string& dir : {dataDir, dataDir + "/users", dataDir + "/roots"}) {
    ::chmod(dir.c_str(), 0700);
  }
  const std::string base = CertificateFileCache::fileBaseName("", client.id());
  // The tests run left to right, so a missing key stops before any file is written.
  if (base.empty() || client.privateKey() == nullptr ||
      !client.writePem(dataDir + "/users/" + base + ".crt") ||
      !root.writePem(dataDir + "/roots/root.crt")) {
    return false;
  }
  const std::string keyPath = dataDir + "/users/" + base + ".key";
  std::FILE* file = std::fopen(keyPath.c_str(), "w");
  if (file == nullptr) return false;
  ::chmod(keyPath.c_str(), 0600);
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
  const int written = PEM_write_PKCS8PrivateKey(
      file, client.privateKey(), cipher, const_cast<char*>(password.c_str()),
      static_cast<int>(password.size()), nullptr, nullptr);
  // Closing first releases the file even after a failed key write, and makes a failed final flush
  // count as failure.
  return std::fclose(file) == 0 && written == 1;
}

}  // namespace tarvo::testing
