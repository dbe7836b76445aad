// The bundle retriever: brings one bundle onto the disk. Its zip comes from a local file named
// by a "file://" override or is downloaded over HTTP(S) (redirects not followed) into a
// temporary file of its own beside the stored zip and renamed over it; it is then unpacked
// into the install folder unless an MD5 cache beside the unpacked files shows that the same
// zip was unpacked there before. Runs on the calling thread; keeps no state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/client/impl/guirep/bundle_descriptor.h"
#include "util/http_client/http_request.h"

namespace tarvo {

// Performs one HTTP request (submitHttpRequest by default).
using HttpSubmitter = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

class GuiRepRetrieverImpl {
 public:
  explicit GuiRepRetrieverImpl(HttpSubmitter submit);

  // See GuiRepRetriever::retrieve.
  bool retrieve(const std::shared_ptr<BundleDescriptor>& descriptor, const std::string& baseDir,
                int& status, std::string& errorText, bool& downloaded);

  // Unpacks `zipPath` into `installDir` (made when missing) unless the checksum cache
  // installDir/<zip file name>.md5 holds the zip's MD5; writes the cache after unpacking.
  // False with `status` GUIREP_INSTALL_FAILED and `errorText` set when it fails.
  bool unpackBundle(const std::string& zipPath, const std::string& installDir, int& status,
                    std::string& errorText);
  // The file's MD5 as 32 lower-case hex digits; false when it cannot be read whole.
  bool md5OfFile(const std::string& path, std::string& hex);
  // The cache file's text without leading and trailing blanks, tabs, CR and LF. False,
  // silently, for a missing file; false with a warning when it cannot be read.
  bool readChecksumCache(const std::string& path, std::string& checksum);
  // Writes `checksum` exactly; a failure is only logged (the next installation unpacks again).
  void writeChecksumCache(const std::string& path, const std::string& checksum);
  // Seconds since 1970 (UTC) of the file's last write; 0 when it does not exist or cannot be
  // read.
  std::int64_t lastWriteTime(const std::string& path);
  // Sets the file's last write time (and access time) to `seconds`. False on failure.
  bool setLastWriteTime(const std::string& path, std::int64_t seconds);

 private:
  HttpSubmitter submit_;
};

class GuiRepRetriever {
 public:
  GuiRepRetriever();
  // With another way to perform the download (tests shorten the client's time limits).
  explicit GuiRepRetriever(HttpSubmitter submit);
  ~GuiRepRetriever();

  // True when the bundle is installed afterwards. `status` becomes GUIREP_INSTALL_FAILED at
  // the start (left so on success) and GUIREP_DOWNLOAD_FAIL, with `errorText` = the URL tried,
  // when no bundle could be had at all. `downloaded` is true when a newly downloaded zip was
  // unpacked or the stored zip was installed as a last resort. Neither an answer other than
  // 200 nor a failed transfer is itself a failure: an existing installation, else the stored
  // zip, is used.
  bool retrieve(const std::shared_ptr<BundleDescriptor>& descriptor, const std::string& baseDir,
                int& status, std::string& errorText, bool& downloaded);

  GuiRepRetrieverImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<GuiRepRetrieverImpl> impl_;
};

}  // namespace tarvo
