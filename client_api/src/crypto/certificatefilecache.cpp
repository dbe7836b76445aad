/*
 * Keeps certificates and private keys as files, with an index from id to file base name. The
 * constructor fills the index by scanning the filter's folder under the store's directories; a
 * lookup takes the base name from it and reads the files afresh. New files go under the store's
 * base directory, and writing them leaves the index alone, so a new id becomes known through a
 * scan. A portal-signed profile takes two calls: createKeyAndRequest writes the key, normally as
 * .tpk, and saveCertificate stores the certificate and renames that key to .key.
 * deleteTemporaryKey abandons the request instead.
 */
#include "crypto/certificatefilecache.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "base/error_catalogue.h"
#include "base/log.h"
#include "base/nameutil.h"
#include "crypto/certificate.h"
#include "crypto/certificatestore.h"
#include "crypto/openssl_ptr.h"
#include "crypto/rsakey.h"

TARVO_LOG_MODULE(CRYPTO)

namespace fs = boost::filesystem;

namespace tarvo {

namespace {

const int kKeyBits = 1024;  // what peers and the portal expect of a profile key
const char* const kEmptyPasswordText =
    "Empty password specified - not accepted by PEM_write_bio_PrivateKey when a cipher is present";

using X509ReqPtr = std::unique_ptr<X509_REQ, openssl_detail::Deleter<X509_REQ, X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, openssl_detail::Deleter<X509_NAME, X509_NAME_free>>;

// Gives category and number, for example "system:13" for a refused access on Linux. It reads
// "system:0" when a remove found no file, since Boost does not count that as an error.
std::string errorText(const boost::system::error_code& ec) {
  return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

// The overload with an error code does not throw on a file system error; a path that can't be
// examined counts as absent.
bool exists(const std::string& path) {
  boost::system::error_code ec;
  return fs::exists(path, ec);
}

// The extension is appended, not substituted, because base names contain dots:
// "bob_at_example.com" must become "bob_at_example.com.crt" and not lose its ".com".
std::string withExtension(const std::string& dir, const std::string& base, const char* extension) {
  return (fs::path(dir) / (base + extension)).string();
}

// The text of a memory BIO.
std::string bioText(BIO* bio) {
  // The data belongs to the BIO, so it is copied before the BIO is freed.
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) return std::string();
  return std::string(data, static_cast<std::size_t>(length));
}

// Writes all of `text` to `fd`.
bool writeAll(int fd, const std::string& text) {
  // write() may store only part of the data. With 1700 bytes and a first write of 1000, the next
  // call starts at offset 1000 with 700 left. A signal before any byte is written just repeats the
  // call; a result of 0 counts as failure, so the loop can't spin.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A new key pair and a certificate request for an e-mail address, for the portal to sign.
struct CertificateRequest {
  // Sets request only when all steps succeed; on failure the caller's string is left as it was.
  CertificateRequest(const std::string& email, std::string& request);

  // Set as the last step. key may already be filled while this is false, so test ok and not key.
  bool ok = false;
  EvpPkeyPtr key;
};

CertificateRequest::CertificateRequest(const std::string& email, std::string& request) {
  key = createRsaPkey(kKeyBits);
  if (!key) {
    TLOG(error) << "Can't create pkey";
    return;
  }
  X509ReqPtr req(X509_REQ_new());
  if (!req) {
    TLOG(error) << "Can't create request";
    return;
  }
  // Later steps are skipped once this is false, so the failures share one exit that clears the
  // error queue.
  bool filled = true;
  // The encoded value 0 stands for version 1 of the request format.
  if (X509_REQ_set_version(req.get(), 0) != 1) {
    TLOG(error) << "Can't set version";
    filled = false;
  }
  // Setting the subject copies the name, so it is freed here in any case. In the add call, the
  // first -1 takes the length up to the NUL, and the second appends the entry at the end.
  X509NamePtr name(X509_NAME_new());
  if (filled && (!name ||
                 X509_NAME_add_entry_by_txt(name.get(), "emailAddress", MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(email.c_str()),
                                            -1, -1, 0) != 1 ||
                 X509_REQ_set_subject_name(req.get(), name.get()) != 1)) {
    filled = false;
  }
  if (filled && X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    TLOG(error) << "Can't set pubkey";
    filled = false;
  }
  if (!filled) {
    ERR_clear_error();
    TLOG(error) << "Can't make request";
    return;
  }
  TLOG(debug) << "Success making requests";
  // SHA-1 is what the portal's signing service has always been sent.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha1()) <= 0) {
    ERR_clear_error();
    TLOG(error) << "Can't sign locally";
    return;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    ERR_clear_error();
    TLOG(error) << "Can't make request";
    return;
  }
  // The request carries the public key and the e-mail address; the private key stays in key for
  // the caller to store.
  request = bioText(bio.get());
  TLOG(debug) << "Created certificate request: \n" << request;
  ok = true;
}

// A version 1 certificate "CN=commonName", serial 1, valid 2010-2037, signed by its own key
// with SHA-256; null (logged) on failure.
X509Ptr makeSelfSignedCertificate(const std::string& commonName, EVP_PKEY* key) {
  // X509_new starts out as version 1, so no version is set.
  X509Ptr x509(X509_new());
  if (!x509) return nullptr;
  // One name serves as subject and issuer. That equality is what Certificate goes by when it calls
  // a certificate self-signed and takes the common name as its id.
  X509NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_subject_name(x509.get(), name.get()) != 1 ||
      X509_set_issuer_name(x509.get(), name.get()) != 1) {
    return nullptr;
  }
  if (X509_set_pubkey(x509.get(), key) != 1) {
    TLOG(error) << "Can't set pubkey";
    return nullptr;
  }
  if (ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1) != 1) {
    TLOG(error) << "Can't set serial number";
    return nullptr;
  }
  // Not valid UTCTime texts, so both are stored as GeneralizedTime.
  if (ASN1_TIME_set_string(X509_getm_notBefore(x509.get()), "20100101000000Z") != 1) {
    TLOG(error) << "Cant set not before property in certificate";
    return nullptr;
  }
  if (ASN1_TIME_set_string(X509_getm_notAfter(x509.get()), "20370101000000Z") != 1) {
    TLOG(error) << "Can't set not after property in certificate";
    return nullptr;
  }
  // Signing comes last because the signature covers the fields set above; a change after it would
  // make the certificate fail verification. The result is the signature's size, so 0 or less means
  // failure.
  if (X509_sign(x509.get(), key, EVP_sha256()) <= 0) return nullptr;
  return x509;
}

}  // namespace

std::shared_ptr<CertificateFileCache> CertificateFileCache::createUserCache(CertificateStore& store,
                                                                            bool needKey) {
  return std::make_shared<CertificateFileCache>(store, std::make_shared<CertListUserFilter>(),
                                                needKey);
}

CertificateFileCache::CertificateFileCache(CertificateStore& store,
                                           std::shared_ptr<CertificateFilter> filter, bool needKey)
    : store_(store), filter_(std::move(filter)), needKey_(needKey) {
  // Must stay in the body: the scan uses the store, the filter and needKey_, which have to be set
  // first.
  scan();
}

CertificateFileCache::~CertificateFileCache() = default;

bool CertificateFileCache::ensureFolders() { return store_.init(); }

std::string CertificateFileCache::fileBaseName(const std::string& explicitName,
                                               const std::string& id) {
  std::string name = explicitName;
  if (name.empty()) {
    for (const char c : id) {
      if (c == '@') {
        name += "_at_";
      } else {
        name += c;
      }
    }
  }
  const std::string safe = escapeFileName(name);
  // The escaping leaves no separator and no "." or ".."; checked again because a base name
  // must never name a file outside the folder.
  if (safe == "." || safe == ".." || safe.find('/') != std::string::npos ||
      safe.find('\0') != std::string::npos) {
    return std::string();
  }
  return safe;
}

// The one folder that files are written to, renamed in and removed from, while lookups go through
// the store's whole list of directories. Callers must stop on "", or they would build a relative
// path.
std::string CertificateFileCache::writeDir() const {
  if (store_.baseDir().empty()) {
    // Paths would otherwise be relative to the working directory.
    TLOG(error) << "No base directory for certificate files";
    return std::string();
  }
  return (fs::path(store_.baseDir()) / filter_->folderName()).string();
}

// Adds to the index without clearing it first. Directories are taken in the store's order, and a
// later one replaces the entry of an earlier one with the same id.
void CertificateFileCache::scan() {
  TLOG(trace) << "Looking for all certificates...";
  std::vector<std::string> dirs;
  store_.directories(dirs);
  int count = 0;
  for (const std::string& dir : dirs) {
    const std::string folder = (fs::path(dir) / filter_->folderName()).string();
    if (!exists(folder)) {
      TLOG(trace) << "Cert store directory " << quotedPath(folder)
                  << " does not exist (we look at other locations!)";
      continue;
    }
    const std::pair<int, int> result = scanDirectory(folder);
    const int found = result.first;
    const int total = result.second;
    // Differs only when keys are required: with 5 accepted certificates and 3 key files, the
    // warning names 2.
    if (found < total) {
      TLOG(warn) << total - found << " certificate(s) without matching key (file) found in "
                 << quotedPath(folder);
    }
    if (found > 0) {
      TLOG(info) << "Successfully found " << found << " certificate(s) in " << quotedPath(folder);
    }
    count += found;
  }
  if (count == 0) {
    std::string list;
    for (std::size_t i = 0; i < dirs.size(); ++i) list += (i > 0 ? ", " : "") + dirs[i];
    if (needKey_) {
      TLOG(warn) << "Did not find any certificates with matching key in one of the dirs " << list;
    } else {
      TLOG(info) << "Did not find any certificates in one of the dirs " << list;
    }
  }
}

// Returns the usable and the accepted certificates, in that order. Files that don't load or that
// the filter refuses are in neither number.
std::pair<int, int> CertificateFileCache::scanDirectory(const std::string& dir) {
  TLOG(trace) << "Scanning dir " << dir << " for certificates...";
  int found = 0;
  int total = 0;
  for (const std::string& path : listFilesWithExtension(dir, ".crt", "certificates")) {
    std::shared_ptr<Certificate> certificate = Certificate::createFromFile(path);
    if (!certificate) {
      TLOG(warn) << "Loading certificate from " << quotedPath(path) << " failed";
      continue;
    }
    if (!filter_->accept(certificate)) {
      TLOG(warn) << "The certificate in " << quotedPath(path) << " is not the required type";
      continue;
    }
    ++total;
    // Removes the last extension only, so "bob_at_example.com.crt" gives "bob_at_example.com",
    // which withExtension turns back into the same file name.
    const std::string stem = fs::path(path).stem().string();
    if (needKey_) {
      const std::string key = withExtension(dir, stem, ".key");
      // Only the presence of the key file is tested here. Opening it needs the password, which is
      // first given to getCertificate, so a listed id may still fail to load.
      if (!exists(key)) {
        TLOG(debug) << "Certificate without private key. File missing: " << quotedPath(key);
        continue;
      }
      ++found;
      add(filter_->certificateId(certificate), stem, dir);
    } else {
      ++found;
      // Without keys the file's base name is itself the id, which is why getCertificateByName
      // turns its argument into a base name before the lookup.
      add(stem, stem, dir);
    }
  }
  return {found, total};
}

// The last file added wins: if old.crt and then new.crt hold the same id, the index ends up with
// "new". The directory is used for the log only; a lookup searches the directories again.
void CertificateFileCache::add(const std::string& id, const std::string& base,
                               const std::string& dir) {
  auto it = index_.find(id);
  if (it == index_.end()) {
    index_.emplace(id, base);
    TLOG(trace) << "Added certficate " << id << " => " << base;
    return;
  }
  TLOG(warn) << "Replacing certificate (" << id << "). File '" << it->second << "' replaced with '"
             << base << "' from '" << dir << "'";
  it->second = base;
}

// Tries the store's directories in order and returns the first certificate that loads, passing
// over those that fail. When none loads, errorCode describes the last failure met.
std::shared_ptr<Certificate> CertificateFileCache::getCertificate(const std::string& id,
                                                                  const std::string& password,
                                                                  int& errorCode,
                                                                  bool quiet) const {
  const auto it = index_.find(id);
  if (it == index_.end()) {
    errorCode = CERT_ID_NOT_FOUND;
    return nullptr;
  }
  // Also marks that no certificate file has been seen yet; if it is still OK after the loop, the
  // indexed file has gone since the scan.
  errorCode = OK;
  std::vector<std::string> dirs;
  store_.directories(dirs);
  for (const std::string& dir : dirs) {
    const std::string folder = (fs::path(dir) / filter_->folderName()).string();
    const std::string certPath = withExtension(folder, it->second, ".crt");
    if (!exists(certPath)) continue;
    if (needKey_) {
      const std::string keyPath = withExtension(folder, it->second, ".key");
      if (!exists(keyPath)) {
        TLOG(warn) << "Error reading certificate. Key missing: " << quotedPath(keyPath);
        errorCode = CERT_KEY_FILE_MISSING;
        continue;
      }
      std::shared_ptr<Certificate> certificate =
          Certificate::createFromFiles(certPath, keyPath, password, quiet);
      if (certificate) return certificate;
      TLOG(warn) << "Error reading certificate. Key invalid: " << quotedPath(keyPath);
      // createFromFiles gives no reason for a null result, so an unreadable certificate or a key
      // that does not match it is reported with this code too.
      errorCode = CERT_INVALID_PSW;
    } else {
      std::shared_ptr<Certificate> certificate = Certificate::createFromFile(certPath, quiet);
      if (certificate) return certificate;
      TLOG(warn) << "Error reading certificate in '" << quotedPath(certPath) << "'";
      errorCode = CERT_FILE_INVALID;
    }
  }
  if (errorCode == OK) errorCode = CERT_FILE_NOT_FOUND;
  return nullptr;
}

std::shared_ptr<Certificate> CertificateFileCache::getCertificateByName(const std::string& id,
                                                                        int& errorCode,
                                                                        bool quiet) const {
  // The empty password suits a cache without keys, where getCertificate does not use it.
  return getCertificate(fileBaseName(std::string(), id), std::string(), errorCode, quiet);
}

std::size_t CertificateFileCache::listIds(std::vector<std::string>& ids) const {
  ids.clear();
  for (const auto& entry : index_) ids.push_back(entry.first);
  return ids.size();
}

// The checks run before anything is created, so a refused call leaves the disk untouched. The key
// is written before the certificate, and scan() looks for .crt files, so a half-made profile is
// not listed.
int CertificateFileCache::createCertificate(const std::string& explicitName,
                                            const std::string& commonName,
                                            const std::string& password, bool overwrite) {
  if (password.empty()) {
    TLOG(error) << kEmptyPasswordText;
    return kEmptyPassword;
  }
  if (commonName.empty()) {
    TLOG(error) << "atleast one of email/subject must be set in the certificate";
    return kEmptyCommonName;
  }
  const std::string base = fileBaseName(explicitName, commonName);
  if (base.empty()) return kInvalidId;
  const std::string dir = writeDir();
  if (dir.empty()) return kFailed;
  const std::string keyPath = withExtension(dir, base, ".key");
  const std::string certPath = withExtension(dir, base, ".crt");
  if (!overwrite && exists(keyPath)) return kExists;
  // The result is not tested: if the folder could not be made, creating the key file in it fails
  // and the call returns kFailed.
  ensureFolders();

  EvpPkeyPtr key = createRsaPkey(kKeyBits);
  if (!key) {
    TLOG(error) << "Can't create rsa pkey";
    return kFailed;
  }
  X509Ptr x509 = makeSelfSignedCertificate(commonName, key.get());
  if (!x509) {
    ERR_clear_error();
    return kFailed;
  }
  boost::system::error_code ec;
  if (writeKeyFile(keyPath, password, key.get()) != 0) {
    fs::remove(keyPath, ec);
    return kFailed;
  }
  if (writeCertificateFile(certPath, x509.get()) != 0) {
    // Removes both files, so that no key stays behind without its certificate.
    fs::remove(keyPath, ec);
    fs::remove(certPath, ec);
    return kFailed;
  }
  return kDone;
}

int CertificateFileCache::createKeyAndRequest(const std::string& explicitName,
                                              const std::string& email, const std::string& password,
                                              int flags, std::string& request) {
  if (!needKey_) return kNoKeys;
  if (password.empty()) {
    TLOG(error) << kEmptyPasswordText;
    return kEmptyPassword;
  }
  const std::string base = fileBaseName(explicitName, email);
  if (base.empty()) return kInvalidId;
  const std::string dir = writeDir();
  if (dir.empty()) return kFailed;
  std::string keyPath = withExtension(dir, base, ".key");
  // keyPath still has the .key name here, so this protects a finished profile. A .tpk left from an
  // earlier request is replaced even without kOverwrite.
  if ((flags & kOverwrite) == 0 && exists(keyPath)) return kExists;
  ensureFolders();

  // Fills request before the key is on disk, so callers must check the return value before sending
  // the request; without a stored key the signed certificate would be useless.
  CertificateRequest certificateRequest(email, request);
  if (!certificateRequest.ok) {
    TLOG(error) << "Can't generate Certificate Request or private key: " << quotedPath(keyPath);
    return kFailed;
  }
  // The .tpk name keeps the key apart from a finished one until the certificate arrives. With
  // kFinalKey it gets the .key name at once, and saveCertificate would then find no .tpk to
  // rename.
  if ((flags & kFinalKey) == 0) keyPath = withExtension(dir, base, ".tpk");
  return writeKeyFile(keyPath, password, certificateRequest.key.get());
}

int CertificateFileCache::saveCertificate(const std::string& explicitName, const std::string& pem,
                                          bool overwrite) {
  std::shared_ptr<Certificate> certificate = Certificate::createFromPem(pem);
  if (!certificate) {
    TLOG(error) << "Can't save certificate to file. Not a valid certificate: " << explicitName;
    return kFailed;
  }
  // The base name must come out the same as in createKeyAndRequest, or the waiting key is not
  // found. With no explicit name there, the id read from the certificate has to match the e-mail
  // address given then.
  const std::string& id = filter_->certificateId(certificate);
  const std::string base = fileBaseName(explicitName, id);
  if (base.empty()) {
    TLOG(error) << "Can't save certificate to file. Invalid ID: "
                << (explicitName.empty() ? id : explicitName);
    return kInvalidId;
  }
  const std::string dir = writeDir();
  if (dir.empty()) return kFailed;
  const std::string certPath = withExtension(dir, base, ".crt");
  if (!overwrite && exists(certPath)) return kExists;
  ensureFolders();
  if (!certificate->writePem(certPath)) {
    TLOG(error) << "Can't save certificate: " << quotedPath(certPath);
    return kFailed;
  }
  if (needKey_) {
    // Passing false makes a missing .tpk an error. An existing .key is replaced by the rename.
    if (!renameFile(base, ".tpk", base, ".key", false)) {
      boost::system::error_code ec;
      // Without its key the certificate could not be used, and later scans would report it as
      // unmatched, so it is taken away again.
      fs::remove(certPath, ec);
      return kRenameFailed;
    }
    TLOG(trace) << "Temporary private key file for " << quotedPath(certPath)
                << " was renamed successflly";
  }
  TLOG(trace) << "Cert was written: " << quotedPath(certPath);
  return kDone;
}

// Needs the same explicit name and e-mail address as createKeyAndRequest, since the path is
// derived from them.
int CertificateFileCache::deleteTemporaryKey(const std::string& explicitName,
                                             const std::string& email) {
  if (!needKey_) return kNoKeys;
  const std::string base = fileBaseName(explicitName, email);
  if (base.empty()) return kInvalidId;
  const std::string dir = writeDir();
  // With no folder the path stays empty and the call ends in kTempKeyNotDeleted, just as when
  // there is no such file.
  const std::string path = dir.empty() ? std::string() : withExtension(dir, base, ".tpk");
  boost::system::error_code ec;
  if (!path.empty() && fs::remove(path, ec)) {
    TLOG(trace) << "Key was cleaned up: " << quotedPath(path);
    return kDone;
  }
  TLOG(error) << "Error (" << errorText(ec)
              << ") deleting temporary private key file: " << quotedPath(path);
  return kTempKeyNotDeleted;
}

// The certificate goes first, then the key, then any waiting key. The index entry is kept when the
// certificate or key can't be removed.
int CertificateFileCache::remove(const std::string& id) {
  const auto it = index_.find(id);
  if (it == index_.end()) return kUnknownId;
  const std::string base = it->second;
  const std::string dir = writeDir();
  if (dir.empty()) return kFailed;
  const std::string certPath = withExtension(dir, base, ".crt");
  boost::system::error_code ec;
  // Also false when the file is not there, as for an id whose files lie in another of the store's
  // directories; nothing has been deleted at that point.
  if (!fs::remove(certPath, ec)) {
    TLOG(warn) << "Error " << errorText(ec) << " removing cert (" << id
               << ") from cert store: " << quotedPath(certPath);
    return kFailed;
  }
  const std::string keyPath = withExtension(dir, base, ".key");
  if (exists(keyPath) && !fs::remove(keyPath, ec)) {
    TLOG(warn) << "Error " << errorText(ec) << " removing key file (" << id
               << ") from cert store: " << quotedPath(keyPath);
    return kKeyNotRemoved;
  }
  const std::string tempKeyPath = withExtension(dir, base, ".tpk");
  // A leftover temporary key only causes a warning, because the profile itself is already gone.
  if (exists(tempKeyPath) && !fs::remove(tempKeyPath, ec)) {
    TLOG(warn) << "Error " << errorText(ec) << " removing temp key file (" << id
               << ") from cert store: " << quotedPath(tempKeyPath);
  }
  TLOG(info) << "Certificate (" << id << ") has been removed from store: " << quotedPath(certPath);
  // Erased last, since it refers to the entry until here and callers may still need the id after a
  // failure above.
  index_.erase(it);
  return kDone;
}

bool CertificateFileCache::renameFile(const std::string& oldBase, const std::string& oldExtension,
                                      const std::string& newBase, const std::string& newExtension,
                                      bool onlyIfPresent) {
  const std::string dir = writeDir();
  if (dir.empty()) return false;
  const std::string source = (fs::path(dir) / (oldBase + oldExtension)).string();
  // Lets callers treat a file that was never there as already dealt with.
  if (onlyIfPresent && !exists(source)) return true;
  const std::string destination = (fs::path(dir) / (newBase + newExtension)).string();
  boost::system::error_code ec;
  fs::rename(source, destination, ec);
  if (ec) {
    TLOG(error) << "An error occurred when renaming " << quotedPath(source) << " to " << newBase
                << newExtension << ": " << errorText(ec);
    return false;
  }
  return true;
}

int CertificateFileCache::writeKeyFile(const std::string& path, const std::string& password,
                                       EVP_PKEY* key) {
  // The key goes into a new owner-only file beside the target, which then replaces the target:
  // the key is never readable by others, not even for a moment, and a symbolic link in its
  // place is replaced rather than followed.
  std::string temporary = path + ".XXXXXX";
  // mkostemp writes the chosen name over the six X characters, so temporary then holds the real
  // path. O_CLOEXEC keeps the descriptor out of programs the process starts.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    TLOG(error) << "Can't create file BIO: " << quotedPath(path);
    return kFailed;
  }
  // mkostemp already creates the file with mode 0600, so a failure here is only logged.
  if (::fchmod(fd, 0600) != 0) {
    TLOG(warn) << "Could not set private access mode on private key file: " << quotedPath(path);
  }
  // For failures while fd is open. After close() below it must not be used, since it would close
  // the same number again, which another thread may have been given meanwhile.
  auto fail = [&](const std::string& what) {
    ::close(fd);
    ::unlink(temporary.c_str());
    TLOG(error) << "ERROR writing '" << quotedPath(path) << "' - " << what;
    return kFailed;
  };

  // The key is encrypted in memory, so only the encrypted PEM text reaches the disk. The password
  // is passed with its length and no callback, so OpenSSL has no reason to prompt.
  BioPtr bio(BIO_new(BIO_s_mem()));
  const int written =
      bio ? PEM_write_bio_PrivateKey(bio.get(), key, EVP_des_ede3_cbc(),
                                     reinterpret_cast<const unsigned char*>(password.data()),
                                     static_cast<int>(password.size()), nullptr, nullptr)
          : 0;
  if (written != 1) {
    const std::string error = opensslErrorText();
    ERR_clear_error();
    return fail("PEM_write_bio_PrivateKey: " + error);
  }
  std::string pem = bioText(bio.get());
  // fsync comes before the rename; otherwise a crash could leave the final name on a file whose
  // data never reached the disk.
  const bool stored = writeAll(fd, pem) && ::fsync(fd) == 0;
  // Saved at once, because the close and unlink in fail() may change errno before the text is
  // made.
  const int error = errno;
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!stored) return fail(std::string("write: ") + std::strerror(error));
  // close() can report a late write error, so the target is replaced only after it succeeds. It is
  // not called again on failure.
  if (::close(fd) != 0) {
    const int closeError = errno;
    ::unlink(temporary.c_str());
    TLOG(error) << "ERROR writing '" << quotedPath(path)
                << "' - close: " << std::strerror(closeError);
    return kFailed;
  }
  // Both names are in one folder, so the switch is atomic: a reader finds the old key file or the
  // complete new one. Any failure before this leaves an existing key as it was.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temporary.c_str());
    TLOG(error) << "ERROR writing '" << quotedPath(path)
                << "' - rename: " << std::strerror(renameError);
    return kFailed;
  }
  TLOG(trace) << "Key was written: " << quotedPath(path);
  return kDone;
}

// Writes straight to the target, since a certificate is public and needs no owner-only file. A
// failure can leave a partial file, which createCertificate removes.
int CertificateFileCache::writeCertificateFile(const std::string& path, X509* x509) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  if (!bio) {
    ERR_clear_error();
    TLOG(error) << "Can't create file BIO: " << quotedPath(path);
    return kFailed;
  }
  // Flushed here so that a failed write is not reported as written.
  const bool ok = PEM_write_bio_X509(bio.get(), x509) == 1 && BIO_flush(bio.get()) == 1;
  ERR_clear_error();
  return ok ? kDone : kFailed;
}

}  // namespace tarvo
