/*
 * Passes a bundle through a chain of checks, any of which may end the call early as a success, and
 * then has a fresh retriever fetch and unpack it. Success is written back twice: as a time in a
 * shared table, which holds off the next retrieval, and as a mark on the descriptor. A failure
 * writes neither, so the next call may try again at once.
 */
#include "app/client/impl/guirep/guirep_manager.h"

#include "app/client/impl/guirep/guirep_retriever.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/http_utils.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

// The lock makes two threads that arrive first together share one object instead of building two.
GuiRepManager& GuiRepManager::instance() {
  static std::mutex creation;
  static GuiRepManager* manager = nullptr;
  std::lock_guard<std::mutex> guard(creation);
  if (manager == nullptr) manager = new GuiRepManager();
  return *manager;
}

bool GuiRepManager::installBundle(const std::string& baseDir,
                                  const std::shared_ptr<BundleDescriptor>& descriptor, int& status,
                                  std::string& errorText, bool& downloaded, bool force) {
  if (descriptor->isInstallationDisabled()) {
    TLOG(debug) << "Bundle installation skipped due to configuration setting";
    downloaded = false;
    return true;
  }
  // This check comes before `force` is looked at, so a forced call does not override it. Here and
  // in the next skip, `status`, `errorText` and `downloaded` keep what the caller put in them.
  if (!descriptor->shouldInstall()) {
    TLOG(debug) << "Descriptor indicated bundle should be skipped";
    return true;
  }
  if (!force && Configuration::deviceDriverInstallation() != "always" &&
      !mayDownloadNow(*descriptor)) {
    TLOG(debug) << "GUI bundle not installed for now, too little time passed since previous "
                   "download";
    return true;
  }
  // The function is copied out under the lock and called after the lock is released, so a slow
  // download does not block other threads at the table.
  HttpSubmitter submitter;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    submitter = submitter_;
  }
  GuiRepRetriever retriever(submitter ? submitter : HttpSubmitter(submitHttpRequest));
  if (retriever.retrieve(descriptor, baseDir, status, errorText, downloaded)) {
    // Also reached when the download failed but an existing installation was good enough; the
    // waiting time starts anew then too.
    recordDownload(*descriptor);
    descriptor->markInstalled();
    TLOG(debug) << "GUI bundle installed";
    return true;
  }
  TLOG(warn) << "GUI bundle installation failed";
  return false;
}

bool GuiRepManager::installBundleWithFallback(const std::string& baseDir,
                                              const std::shared_ptr<BundleDescriptor>& descriptor,
                                              const std::string& fallbackUrl, int& status,
                                              std::string& errorText, bool& downloaded,
                                              bool force) {
  if (installBundle(baseDir, descriptor, status, errorText, downloaded, force)) return true;
  TLOG(trace) << "Attempt to install fallback html dd before giving up";
  // The first attempt failed and so recorded no time, which is why the timeout does not hold back
  // the second. The replaced override stays in the descriptor after the call.
  descriptor->setUrlOverride(fallbackUrl);
  return installBundle(baseDir, descriptor, status, errorText, downloaded, force);
}

bool GuiRepManager::mayDownloadNow(const BundleDescriptor& descriptor) {
  // With an empty base directory the key is just the tail, such as "/skins/blue", so one bundle
  // under two base directories shares one entry.
  std::string key;
  if (!descriptor.getInstallDir(std::string(), key)) return false;
  const std::time_t timeout = Configuration::htmlDeviceDriverCacheTimeout();
  const std::time_t now = std::time(nullptr);
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = downloads_.find(key);
  // With a timeout of 3600, an age of exactly 3600 seconds still waits and 3601 may download.
  return it == downloads_.end() || now - it->second > timeout;
}

bool GuiRepManager::recordDownload(const BundleDescriptor& descriptor) {
  std::string key;
  if (!descriptor.getInstallDir(std::string(), key)) return false;
  const std::time_t now = std::time(nullptr);
  std::lock_guard<std::mutex> guard(mutex_);
  downloads_[key] = now;
  return true;
}

void GuiRepManager::resetForTesting() {
  std::lock_guard<std::mutex> guard(mutex_);
  downloads_.clear();
  submitter_ = nullptr;
}

void GuiRepManager::setSubmitterForTesting(HttpSubmitter submit) {
  std::lock_guard<std::mutex> guard(mutex_);
  submitter_ = std::move(submit);
}

}  // namespace tarvo
