// The directories that hold certificate files: a base directory (normally the user data
// directory) with the folders "users", "devices" and "roots", plus the static-resource directory
// shipped with the library. Loads trusted roots from the "roots" folders and tells the
// certificate file cache where to look.
//
// A store is a value object for one operation, used on the thread that made it; nothing is
// cached, every call reads the files again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/instance_tracker.h"
#include "util/util.h"  // quotedPath

namespace tarvo {

class Certificate;
class CertificateRootStore;

// Decides which certificates a file cache keeps, under which id, and in which folder.
class CertificateFilter {
 public:
  CertificateFilter() = default;
  virtual ~CertificateFilter();
  CertificateFilter(const CertificateFilter&) = delete;
  CertificateFilter& operator=(const CertificateFilter&) = delete;

  // Whether the certificate belongs in the cache (false for null).
  virtual bool accept(const std::shared_ptr<Certificate>& certificate) const = 0;
  // The id under which the cache indexes an accepted certificate (held by the certificate).
  virtual const std::string& certificateId(
      const std::shared_ptr<Certificate>& certificate) const = 0;
  // The subfolder below each certificate directory.
  virtual const char* folderName() const = 0;
};

// User profiles: client certificates (self-signed, or exactly one e-mail address), keyed by
// their id, in "users".
class CertListUserFilter : public CertificateFilter {
 public:
  bool accept(const std::shared_ptr<Certificate>& certificate) const override;
  const std::string& certificateId(const std::shared_ptr<Certificate>& certificate) const override;
  const char* folderName() const override;
};

class CertificateStore {
 public:
  // Base directory: the user data directory of the library's data folder (empty, and so not
  // initialised, when there is none).
  CertificateStore();
  explicit CertificateStore(std::string baseDir);
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;

  // Makes sure "users", "devices" and "roots" exist below the base directory (owner-only when
  // made). Remembered once it succeeded; false for an empty base directory or when a folder
  // cannot be made (each folder is still attempted; the next call tries again).
  bool init();
  bool isInitialized() const { return initialized_; }
  // Files are written only below this directory.
  const std::string& baseDir() const { return baseDir_; }

  // The directories a file cache searches, in order: the base directory (when not empty) and
  // the static-resource directory holding "users" (when there is one other than the base).
  void directories(std::vector<std::string>& dirs) const;

  // Adds the readable ".crt" files (any letter case) of every directory's "roots" folder to
  // `rootStore`, the base directory's first. Number added; 0 without logging when the store is
  // not initialised.
  int loadRootCertificates(CertificateRootStore& rootStore) const;
  // The same for one folder, in name order. Unreadable files, and files that other users can
  // write (group or other write bit, or owned by neither this user nor root), are skipped with
  // a warning; a folder that others can write gives none.
  int loadRootDirectory(const std::string& dir, CertificateRootStore& rootStore) const;

 private:
  std::string baseDir_;
  bool initialized_ = false;
  InstanceTracker tracker_{"tarvo::CertificateStore"};
};

// Whether users other than this process's user (and root) can change the file or folder:
// group or other write permission, or another owner. True when it cannot be examined.
bool writableByOthers(const std::string& path);

// The regular files of `dir` whose extension, lower-cased, is `extension`, sorted by name
// byte-wise. A directory that cannot be opened gives none; an error while listing is logged
// (with `what`) and ends the listing with what was read so far.
std::vector<std::string> listFilesWithExtension(const std::string& dir,
                                                const std::string& extension, const char* what);

}  // namespace tarvo
