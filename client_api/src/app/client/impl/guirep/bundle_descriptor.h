// What the GUI repository needs to know of an installable zip bundle (a skin, a device's HTML
// driver): where it comes from, where it is unpacked and stored, and when it counts as
// installed. Descriptors are shared between the repository and the retriever; paths are texts
// joined with '/', below a base directory (the library's per-user data directory).
#pragma once

#include <string>

namespace tarvo {

class BundleDescriptor {
 public:
  virtual ~BundleDescriptor() = default;

  // The host the bundle is fetched from; false when none can be determined.
  virtual bool getHost(std::string& host) const = 0;
  // An http(s) URL, or "file://" followed directly by the path of a local zip file.
  virtual bool getDownloadUrl(std::string& url) const = 0;
  // The URL to try when the override names a local file that does not exist.
  virtual bool getDefaultDownloadUrl(std::string& url) const = 0;
  // The folder the bundle is unpacked into, below `baseDir`.
  virtual bool getInstallDir(const std::string& baseDir, std::string& dir) const = 0;
  // Where the bundle's zip file is kept.
  virtual bool getBundleFilePath(const std::string& baseDir, std::string& path) const = 0;
  // Whether an unpacked, usable copy exists below `baseDir`.
  virtual bool isInstalled(const std::string& baseDir) const = 0;
  // Whether the download URL was given explicitly (and so may be a "file://" URL).
  virtual bool hasUrlOverride() const = 0;
  virtual void setUrlOverride(const std::string& url) = 0;
  // False when the descriptor asks to be skipped.
  virtual bool shouldInstall() const = 0;
  // Called after a successful installation.
  virtual void markInstalled() = 0;
  // True when the configuration forbids installing this kind of bundle.
  virtual bool isInstallationDisabled() const = 0;
};

}  // namespace tarvo
