// The GUI repository: decides whether a bundle is installed now (configuration, the
// descriptor's own state, the time since the last retrieval of the same bundle) and hands it to
// the retriever (guirep_retriever.h). One process-wide object. Installations run on the calling
// thread; only the table of retrieval times is shared, and its mutex is never held while a
// retrieval runs, so two retrievals of one bundle may overlap.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/client/impl/guirep/bundle_descriptor.h"
#include "app/client/impl/guirep/guirep_retriever.h"

namespace tarvo {

class GuiRepManager {
 public:
  // Made on first use, never destroyed.
  static GuiRepManager& instance();

  // True when there was nothing to do, the bundle was skipped (installation disabled: also
  // `downloaded` = false; descriptor asks to be skipped; retrieved less than
  // `htmlDeviceDriverCacheTimeout` seconds ago, unless `force` or `deviceDriverInstallation`
  // is "always") or it was installed. False when the retrieval failed; `status`, `errorText`
  // and `downloaded` are then the retriever's.
  bool installBundle(const std::string& baseDir,
                     const std::shared_ptr<BundleDescriptor>& descriptor, int& status,
                     std::string& errorText, bool& downloaded, bool force);
  // installBundle; when it fails, once more with the descriptor's URL override replaced by
  // `fallbackUrl` (the outputs are then the second attempt's).
  bool installBundleWithFallback(const std::string& baseDir,
                                 const std::shared_ptr<BundleDescriptor>& descriptor,
                                 const std::string& fallbackUrl, int& status,
                                 std::string& errorText, bool& downloaded, bool force);

  // Whether the bundle's last successful retrieval (keyed by its install folder) is longer ago
  // than the timeout, or never happened. False when the folder cannot be formed.
  bool mayDownloadNow(const BundleDescriptor& descriptor);
  // Notes the current time as the bundle's last successful retrieval.
  bool recordDownload(const BundleDescriptor& descriptor);

  // Forgets every retrieval time and the request function below. For tests.
  void resetForTesting();
  // Retrievals use `submit` to download (tests shorten the client's time limits); empty: the
  // library's HTTP client.
  void setSubmitterForTesting(HttpSubmitter submit);

 private:
  GuiRepManager() = default;

  std::mutex mutex_;
  std::map<std::string, std::time_t> downloads_;  // UTC seconds
  HttpSubmitter submitter_;
};

}  // namespace tarvo
