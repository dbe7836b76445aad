// The process-wide environment: where the library's files live on this machine and what the
// machine is (per-user data directory, static-resource directory, module folder, language,
// operating system), and the one operation that makes sure a directory exists.
//
// Lookups query the system and the file system on every call and may run on any thread at
// once; the three settable texts are guarded by a mutex of the environment.
#pragma once

#include <mutex>
#include <string>

namespace tarvo {

class CommonEnvironment {
 public:
  // The one environment, made on first use (any thread) and never destroyed. Do not keep it.
  static CommonEnvironment* instance();

  virtual ~CommonEnvironment();
  CommonEnvironment(const CommonEnvironment&) = delete;
  CommonEnvironment& operator=(const CommonEnvironment&) = delete;

  // The per-user data directory for `appFolderName` (Configuration::dataDirName()), or the
  // home-directory override unchanged when one is set; created when missing. False when none
  // can be found or made (an override in the way of a file included); `dir` is then unusable.
  virtual bool getUserDataDir(std::string& dir, const std::string& appFolderName) = 0;
  // The directory that holds the entry `name` (a file, a folder or a relative path): the
  // override when set, else beside the module, in "../share/tarvo" of the module folder, or in
  // the user data directory, in that order. False (logged) when none does.
  virtual bool findStaticResourceDir(std::string& dir, const std::string& name);
  // One line describing the operating system: platform name and product name.
  virtual std::string osDescription();
  // The folder of the library's own module file.
  virtual bool getModuleDir(std::string& dir) = 0;
  virtual std::string osProductName() = 0;
  virtual std::string osPlatformName() = 0;
  // Restricts a file (or folder) to its owner. False when that fails.
  virtual bool setPrivateAccessMode(const std::string& path) = 0;
  // The user-interface language: "language.txt" in the data directory, else the language set
  // through setSystemLanguage, else the platform's rule ("en" here). The file is looked at on
  // every call and read again only when its inode, size or modification time has changed.
  virtual std::string getLanguage();

  // True when `path` is a directory afterwards; missing folders are made (owner-only). A file
  // in the way, a failed status query or a failed creation is written to the standard error
  // stream and logged, and gives false.
  static bool createDirectory(const std::string& path);
  // `relativePath` below the user data directory, else below the static-resource directory
  // found for "devices". False when neither holds it.
  bool findResourceFile(std::string& path, const std::string& relativePath);
  // The module folder + "/" + `magicTemplateDir`; false (dir untouched) without module folder.
  bool getTemplateDir(std::string& dir);

  void setHomeDirOverride(const std::string& dir);
  void setStaticResourceDirOverride(const std::string& dir);
  void setSystemLanguage(const std::string& language);
  std::string getUserAgent() const;

 protected:
  CommonEnvironment() = default;

  // True when a home-directory override is set; `result` then tells whether it is usable.
  bool useDirOverride(std::string& dir, bool& result);
  // `dir` + "/" + `relativePath` exists (any kind of entry).
  static bool findInDir(const std::string& dir, const std::string& relativePath);
  // `dir` / `name` exists (any kind of entry).
  static bool dirContains(const std::string& dir, const std::string& name);
  // The first word of "language.txt" in the user data directory.
  bool readLanguageFile(std::string& language);
  // The file's choice, else the explicitly set language (logged when `logExplicit`).
  bool chosenLanguage(std::string& language, bool logExplicit);

  std::string homeDirOverride() const;
  std::string staticResourceDirOverride() const;
  std::string systemLanguage() const;

 private:
  std::string homeDirOverride_;
  std::string systemLanguage_;
  std::string staticResourceDirOverride_;
  std::string userAgent_;
  mutable std::mutex mutex_;
};

}  // namespace tarvo
