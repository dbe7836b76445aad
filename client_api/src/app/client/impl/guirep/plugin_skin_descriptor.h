// A skin bundle: unpacked into <base>/skins/<name>, its zip kept there as "skin.zip",
// installed once "templates/version.tpt" exists in it. Not thread-safe; one installation uses
// one descriptor at a time.
#pragma once

#include <string>

#include "app/client/impl/guirep/bundle_descriptor.h"

namespace tarvo {

class PluginSkinDescriptor : public BundleDescriptor {
 public:
  // `url` is where the skin comes from: usually "file://" + the path of the skin's zip among
  // the static resources; a placeholder when only the paths are wanted.
  PluginSkinDescriptor(const std::string& name, const std::string& url);

  bool getHost(std::string& host) const override;
  bool getDownloadUrl(std::string& url) const override;
  bool getDefaultDownloadUrl(std::string& url) const override;
  bool getInstallDir(const std::string& baseDir, std::string& dir) const override;
  bool getBundleFilePath(const std::string& baseDir, std::string& path) const override;
  bool isInstalled(const std::string& baseDir) const override;
  // True when the URL begins with "file://".
  bool hasUrlOverride() const override;
  void setUrlOverride(const std::string& url) override;
  // Until markInstalled.
  bool shouldInstall() const override;
  void markInstalled() override;
  bool isInstallationDisabled() const override;

 private:
  std::string name;
  std::string url;
  bool installed = false;
};

}  // namespace tarvo
