// The HTML device driver bundle of one device: downloaded from "http://" + device host +
// "/html_dd" (or the location the device announced) with the client's language, user agent
// and versions as query, installed into <base>/html_dd/<host>, and installed once its query
// document "tarvo/utarvo_queries.xml" exists. Host names become folder names, so only hosts of
// letters, digits, '.', '-' and '_' (not "." or "..") are accepted. Not thread-safe while its
// override is being replaced; otherwise read-only.
#pragma once

#include <memory>
#include <string>

#include "app/client/impl/guirep/bundle_descriptor.h"

namespace tarvo {

class HtmlDeviceDriverDescriptor : public BundleDescriptor {
 public:
  // Stores the texts and drops an announced override that validateOverride refuses.
  HtmlDeviceDriverDescriptor(const std::string& url, const std::string& language,
                             const std::string& userAgent, const std::string& hwVersion,
                             const std::string& urlOverride);

  // The host of the URL; false ("Malformed URL: " logged) when it has none or it is no safe
  // folder name.
  bool getHost(std::string& host) const override;
  // A "file://" override as it is; otherwise the override (or "http://" + host + "/html_dd")
  // followed by appendQuery.
  bool getDownloadUrl(std::string& url) const override;
  // From the host alone, the override ignored.
  bool getDefaultDownloadUrl(std::string& url) const override;
  // base + "/html_dd/" + host, the host being `forceGuiRepHost` when that is set.
  bool getInstallDir(const std::string& baseDir, std::string& dir) const override;
  // install dir + "/html_device_driver.zip"
  bool getBundleFilePath(const std::string& baseDir, std::string& path) const override;
  // The folder "tarvo" is a folder and the query document exists.
  bool isInstalled(const std::string& baseDir) const override;
  bool hasUrlOverride() const override { return !urlOverride.empty(); }
  // Not validated: the library's own fallbacks (a local "file://" bundle) come this way.
  void setUrlOverride(const std::string& url) override { urlOverride = url; }
  bool shouldInstall() const override { return true; }
  void markInstalled() override {}
  // `deviceDriverInstallation` is "never".
  bool isInstallationDisabled() const override;

  std::string getUrl() const { return url; }
  std::string getLanguage() const { return language; }
  std::string getUserAgent() const { return userAgent; }
  std::string getUrlOverride() const { return urlOverride; }
  std::string getHwVersion() const { return hwVersion; }

  // Paths below the install dir; false when there is none. getManifestPath then sets `status`
  // to GUIREP_BAD_STRUCTURE.
  bool getManifestPath(const std::string& baseDir, std::string& path, int& status) const;
  bool getTarvoDir(const std::string& baseDir, std::string& path) const;
  bool getQueryDocumentPath(const std::string& baseDir, std::string& path) const;
  bool getStaticDir(const std::string& baseDir, std::string& path) const;
  bool getFirmwareDir(const std::string& baseDir, std::string& path) const;

  // The hardware version or the override differ (language and user agent do not count).
  bool metaDataChanged(const HtmlDeviceDriverDescriptor& other) const;

  // "http://" + host + "/html_dd"
  static std::string baseDownloadUrl(const std::string& host);
  // base + "?lang=..&userAgent=..&clientVersion=..&hwVersion=..", values as they are.
  std::string appendQuery(const std::string& base) const;
  // Drops an override a device may not announce: only "http" and "https" are kept (a device
  // must not point the library at local files).
  void validateOverride();

  // Whether `host` may name a folder below "html_dd".
  static bool isSafeHost(const std::string& host);

 private:
  std::string url;
  std::string language;
  std::string userAgent;
  std::string hwVersion;
  std::string urlOverride;
};

// With the language and user agent of the environment.
std::shared_ptr<HtmlDeviceDriverDescriptor> createHtmlDeviceDriverDescriptor(
    const std::string& url, const std::string& hwVersion, const std::string& urlOverride);
std::shared_ptr<HtmlDeviceDriverDescriptor> createHtmlDeviceDriverDescriptor(
    const std::string& url, const std::string& hwVersion);

}  // namespace tarvo
