/*
 * Finds the directories that hold certificates and loads root certificates from them into a
 * CertificateRootStore. Both constructors end in init, which makes the folders below the base
 * directory; loadRootCertificates does nothing until that has succeeded. It then asks directories
 * for the bases and hands each existing roots folder to loadRootDirectory, which drops whatever
 * writableByOthers reports and parses the rest. The two free functions, writableByOthers and
 * listFilesWithExtension, work on paths alone and share no state with the store.
 */
#include "crypto/certificatestore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "base/nameutil.h"
#include "base/static_resources.h"
#include "crypto/certificate.h"
#include "crypto/certificaterootstore.h"

TARVO_LOG_MODULE(CRYPTO)

namespace fs = boost::filesystem;

namespace tarvo {

namespace {

const char* const kRootsFolder = "roots";

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Compares file identity rather than text, so two spellings of a path, or a symbolic link to the
// folder, match. An error, such as a missing folder, counts as different.
bool sameDirectory(const std::string& a, const std::string& b) {
  boost::system::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace

bool writableByOthers(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return true;  // unknown: not trusted
  // Mode 0664 is reported even for the process's own file; 0644 passes here, and the owner then
  // decides.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  return status.st_uid != ::geteuid() && status.st_uid != 0;
}

std::vector<std::string> listFilesWithExtension(const std::string& dir,
                                                const std::string& extension, const char* what) {
  std::vector<std::pair<std::string, std::string>> found;  // (name, path)
  boost::system::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};  // a folder that cannot be opened has no entries
  // Errors end the listing instead of escaping as exceptions into API calls.
  while (it != fs::directory_iterator()) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // The extension must be given in lower case with its dot. For ".crt", "CA.CRT" matches,
    // "ca.crt.bak" does not, and a file named just ".crt" is left out because its dot is at
    // position 0.
    if (dot != std::string::npos && dot > 0 && toLowerCopy(name.substr(dot)) == extension) {
      const fs::file_status status = it->status(ec);
      if (ec) break;
      if (fs::is_regular_file(status)) found.emplace_back(name, path.string());
    }
    it.increment(ec);
    if (ec) break;
  }
  if (ec) {
    TLOG(error) << "Error " << ec.category().name() << ":" << ec.value() << " listing " << what
                << " in " << quotedPath(dir);
  }
  // Sorted, so that "the later file wins" does not depend on the file system.
  std::sort(found.begin(), found.end());
  // The names served only for sorting; callers get the paths.
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& entry : found) paths.push_back(std::move(entry.second));
  return paths;
}

CertificateFilter::~CertificateFilter() = default;

bool CertListUserFilter::accept(const std::shared_ptr<Certificate>& certificate) const {
  return certificate && certificate->isClientCertificate();
}

const std::string& CertListUserFilter::certificateId(
    const std::shared_ptr<Certificate>& certificate) const {
  // Dereferences without a check, so call it only after accept has returned true, which rules out
  // null.
  return certificate->id();
}

const char* CertListUserFilter::folderName() const { return certificateFolderNames[0]; }

CertificateStore::CertificateStore() {
  if (!CommonEnvironment::instance()->getUserDataDir(baseDir_, Configuration::dataDirName())) {
    // An empty base is the mark for "no directory" that init and directories test for.
    baseDir_.clear();
  }
  init();
}

CertificateStore::CertificateStore(std::string baseDir) : baseDir_(std::move(baseDir)) { init(); }

bool CertificateStore::init() {
  if (initialized_) return true;
  if (baseDir_.empty()) return false;
  bool ok = true;
  for (const char* folder : certificateFolderNames) {
    if (!CommonEnvironment::createDirectory((fs::path(baseDir_) / folder).string())) ok = false;
  }
  initialized_ = ok;
  return ok;
}

void CertificateStore::directories(std::vector<std::string>& dirs) const {
  dirs.clear();
  // An empty base would make every path relative to the working directory.
  if (!baseDir_.empty()) dirs.push_back(baseDir_);
  std::string staticDir;
  if (CommonEnvironment::instance()->findStaticResourceDir(staticDir, certificateFolderNames[0]) &&
      !staticDir.empty() && !(!baseDir_.empty() && sameDirectory(staticDir, baseDir_))) {
    // Without an installed resource folder the lookup falls back to the data directory, which
    // is usually the base: listing it twice would add every root and profile twice.
    dirs.push_back(staticDir);
  }
}

int CertificateStore::loadRootCertificates(CertificateRootStore& rootStore) const {
  // One folder that could not be made below the base directory therefore blocks the roots of the
  // static-resource directory too.
  if (!initialized_) return 0;
  TLOG(trace) << "Looking for root certificates...";
  std::vector<std::string> bases;
  directories(bases);
  int total = 0;
  for (const std::string& base : bases) {
    const std::string roots = (fs::path(base) / kRootsFolder).string();
    boost::system::error_code ec;
    // The overload with an error code makes a path that cannot be examined count as missing
    // instead of throwing.
    if (fs::exists(roots, ec)) {
      const int added = loadRootDirectory(roots, rootStore);
      if (added > 0) {
        TLOG(info) << "Successfully added " << added << " root cert(s) from " << quotedPath(roots);
      }
      total += added;
    } else {
      TLOG(trace) << "Root certificate dir " << quotedPath(roots)
                  << " does not exist (base=" << base << ")";
    }
  }
  if (total == 0) {
    TLOG(warn) << "No root certificates inserted in root store, looked in " << joined(bases, ", ");
  }
  return total;
}

int CertificateStore::loadRootDirectory(const std::string& dir,
                                        CertificateRootStore& rootStore) const {
  TLOG(trace) << "Scanning dir " << dir << " for root certificates...";
  // A root is trusted for everything: another local user must not be able to place one.
  if (writableByOthers(dir)) {
    TLOG(warn) << "Root certificate dir " << quotedPath(dir)
               << " is writable by other users, its certificates are not trusted";
    return 0;
  }
  int count = 0;
  for (const std::string& path : listFilesWithExtension(dir, ".crt", "root certificates")) {
    // The folder check does not cover this: a file in a protected folder can itself carry a write
    // bit for others or belong to another user.
    if (writableByOthers(path)) {
      TLOG(warn) << "Root certificate " << quotedPath(path)
                 << " is writable by other users, it is not trusted";
      continue;
    }
    std::shared_ptr<Certificate> root = Certificate::createFromFile(path);
    if (!root) {
      TLOG(warn) << "Loading root certificate from '" << dir << "/" << quotedPath(path)
                 << "' failed";
      continue;
    }
    // Counts loaded files, so the same root stored in two files counts twice.
    ++count;
    rootStore.addRoot(root);
    TLOG(info) << "Add root certificate from " << quotedPath(path);
    // The certificate is formatted only when this log level is on.
    if (TLOG_ENABLED(user1)) {
      std::ostringstream text;
      text << *root;
      TLOG(user1) << "Root Certificate:\n" << text.str();
    }
  }
  return count;
}

}  // namespace tarvo
