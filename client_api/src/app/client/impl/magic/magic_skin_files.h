// The web UI's skin files: which skin a request uses, which installed skin provides a file
// (the default skin "tarvo" fills every gap), where skins are unpacked and where their bundles
// ship among the static resources, and their installation.
//
// A skin's name comes from a URL's scheme and names a folder: every operation refuses a name
// that is not a plain word (letters, digits, "+", "-", ".", "_"; never "." or ".."). An instance
// serves one request (its context owns it) and may be used from any thread. Installations, and
// the look-ups that may find a skin half unpacked, run one at a time across the process.
//
// What a request sees of the disk is read once per instance: the data directory and the state
// (device, inode, size, modification time to the nanosecond) of each skin folder it consults.
// Which file answers a name is remembered across requests with the states of the folders that
// decided it, and used again only while every one of them is unchanged: a file added to or
// removed from a skin, or a skin unpacked, replaced or removed, takes effect on the next
// request. Nothing found in a folder changed within the last two seconds is remembered (a
// change in the same tick of the file system's clock would not show). A look-up whose
// installation attempt left the file missing is not attempted again while its folders stay
// unchanged, for the repository's pause between downloads (`htmlDeviceDriverCacheTimeout`;
// every time with `deviceDriverInstallation` "always").
#pragma once

#include <memory>
#include <string>

#include "base/file_state.h"

namespace tarvo {

class MagicSkinFiles {
 public:
  MagicSkinFiles();
  ~MagicSkinFiles();
  MagicSkinFiles(const MagicSkinFiles&) = delete;
  MagicSkinFiles& operator=(const MagicSkinFiles&) = delete;

  // The skin of a request: the URL's scheme, or the configured `urlScheme` when it has none or
  // one that is no skin name.
  static std::string prefixOfUrl(const std::string& url);

  // Where the skin's bundle ships: the `skinBundleDirOverride` when set (for every skin), else
  // the static resources' skins folder + "/" + skin.
  bool getSkinBundleSourceDir(const std::string& skin, std::string& dir) const;
  // The skin's "skin.zip", when it exists.
  bool findBundle(const std::string& skin, std::string& zipPath) const;
  // Unpacks the skin's bundle into the data directory (forced when the skin is not installed).
  bool installPluginBundle(const std::string& skin) const;
  // The folder the skin is (or would be) unpacked to.
  bool skinInstallDir(const std::string& skin, std::string& dir) const;
  // The install folder + "/" + relativeName; true when that entry exists.
  bool qualifiedSkinFilename(const std::string& skin, const std::string& relativeName,
                             std::string& path) const;
  bool isSkinInstalled(const std::string& skin) const;
  // The skin's file, installing the skin first when the file is missing.
  bool ensureSkinContentFileExists(const std::string& skin, const std::string& relativeName,
                                   std::string& path) const;
  // The path of the file to use for a request of skin `prefix`, installing skins as needed.
  bool prepareSkinFile(const std::string& prefix, const std::string& relativeName,
                       std::string& path) const;
  // The install directory of the skin that holds the file (the prefix's, else the default's).
  bool skinDirForFile(const std::string& prefix, const std::string& relativeName,
                      std::string& dir) const;
  // The trimmed text of the skin file "templates/" + name; false for an unsafe name.
  bool readTemplateText(const std::string& prefix, const std::string& name,
                        std::string& text) const;
  // The install directory holding the skin file "images/" + name; false for an unsafe name.
  bool imageDir(const std::string& prefix, const std::string& name, std::string& dir) const;
  // "file://" + the default device HTML bundle of url's scheme, when that file exists.
  bool defaultHtmlDdBundleUrl(const std::string& url, std::string& fileUrl) const;
  // The per-user data directory (made when missing), found once per instance.
  bool userDataDir(std::string& dir) const;

 private:
  struct Seen;
  struct Trail;
  struct RememberedLookup;
  struct RememberedLookups;

  // Every instance's look-ups, remembered with the folder states that decided them.
  static RememberedLookups& rememberedLookups();
  // The folder's state as this instance first saw it (since its last installation attempt).
  FileState folderState(const std::string& folder) const;
  // Adds the folder with its state to the trail (when there is one) unless it is there already.
  void noteFolder(const std::string& folder, Trail* trail) const;
  void forgetFolders() const;
  // The operations above, each noting the folders it consults in `trail` (may be null).
  bool fileInSkin(const std::string& skin, const std::string& relativeName, std::string& path,
                  Trail* trail) const;
  bool skinInstalled(const std::string& skin, Trail* trail) const;
  bool ensureFile(const std::string& skin, const std::string& relativeName, std::string& path,
                  Trail* trail) const;
  bool lookUp(const std::string& prefix, const std::string& relativeName, std::string& path,
              Trail* trail) const;

  std::unique_ptr<Seen> seen_;
};

}  // namespace tarvo
