// The per-session manager of HTML device drivers: hands out the installed, loaded driver of a
// device URL's host, cached by host. A host's bundle is installed (or updated) on its first
// request, from what the device announced on its cached connection (its driver location and
// version) or from the default location; with background checks on, a thread of the manager
// re-checks each handed-out driver so that a newer bundle is picked up without delaying a
// request. At most one check per host waits at any time.
//
// Configuration `deviceDriverInstallation`: "automatic" (default) installs and checks in the
// background; "always" also bypasses the repository's download time limit; "force-default"
// installs only the default bundle of the URL's scheme and checks nothing in the background;
// "never" installs nothing and checks nothing (no thread).
//
// Lock order: the cache lock before the state lock; neither is held while a bundle is
// downloaded (only the cache lock while a just installed bundle is loaded again). Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tarvo {

class HtmlDeviceDriver;
class HtmlDDManagerImpl;
class SessionInterface;

class HtmlDDManager {
 public:
  // The "file://" URL of the default bundle for the URL's scheme, when there is one.
  using DefaultBundleLocator = std::function<bool(const std::string& url, std::string& fileUrl)>;

  struct Options {
    // Where the default bundle lies; empty: there is none.
    DefaultBundleLocator defaultBundle;
    // False: checks are queued but only runOneUpdate performs them (tests).
    bool startUpdateThread = true;
  };

  // `name` names the update queue ("HtmlDDManager-" + the session's address). The session is
  // held weakly: it owns the manager.
  HtmlDDManager(const std::string& name, const std::weak_ptr<SessionInterface>& session);
  HtmlDDManager(const std::string& name, const std::weak_ptr<SessionInterface>& session,
                Options options);
  // Stops the queue and waits for the update thread (a download in progress runs to its end
  // or its time limit). Drivers held by callers stay valid.
  ~HtmlDDManager();
  HtmlDDManager(const HtmlDDManager&) = delete;
  HtmlDDManager& operator=(const HtmlDDManager&) = delete;

  // The driver of the URL's host, cached or installed and loaded now; empty on failure.
  // `status` is written only by a step that reports a code (DATA_DIR_ACCESS_ERROR,
  // UNSPECIFIED_ERROR, INVALID_URL, GUIREP_BAD_STRUCTURE, the repository's code, the driver
  // load's code); `errorText` only when the bundle's manifest is rejected. A URL without host
  // gives empty with `status` unchanged.
  std::shared_ptr<HtmlDeviceDriver> getDriver(const std::string& url, int& status,
                                              std::string& errorText);

  // Whether background checks run (and a thread was started for them).
  bool backgroundUpdates() const;
  bool hasUpdateThread() const;
  // Checks waiting in the queue.
  std::size_t pendingUpdates() const;
  // Performs one waiting check on the calling thread; false when none waited.
  bool runOneUpdate();

 private:
  std::shared_ptr<HtmlDDManagerImpl> impl_;
};

// Registers the manager as every session's driver manager, with the web UI's locator of the
// default bundle (called from the web UI's registration at start-up).
void registerHtmlDDManagerFactory(HtmlDDManager::DefaultBundleLocator defaultBundle);

}  // namespace tarvo
