/*
 * Hands out one loaded driver per host and repeats the installation of its bundle in the
 * background. A request first tries the cache, where an entry counts only while its bundle is
 * still on disk. Otherwise it builds a descriptor from the session's connection, installs,
 * verifies the disk, loads and caches. With background checks on, the driver found or made is also
 * queued, and the update thread (or a caller of runOneUpdate) takes it off and installs again.
 * Separate mutexes guard the cache, the stop flag with the session access, and the set of waiting
 * hosts.
 */
#include "app/client/impl/html_dd/html_dd_manager.h"

#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "app/client/api/web_ui_hooks.h"
#include "app/client/impl/guirep/guirep_manager.h"
#include "app/client/impl/html_dd/html_dd_descriptor.h"
#include "app/client/impl/html_dd/html_device_driver.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "app/common/connection/session_interface.h"
#include "base/concurrent_queue_boost.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/log_masking.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

using DriverRef = std::shared_ptr<HtmlDeviceDriver>;
using DescriptorRef = std::shared_ptr<HtmlDeviceDriverDescriptor>;

// Lives in a shared_ptr because the update thread holds a reference too: after a detach the object
// can outlive the HtmlDDManager that made it, until the thread drops the last reference.
class HtmlDDManagerImpl : public std::enable_shared_from_this<HtmlDDManagerImpl> {
 public:
  HtmlDDManagerImpl(const std::string& name, const std::weak_ptr<SessionInterface>& session,
                    HtmlDDManager::Options options);
  ~HtmlDDManagerImpl() { TLOG(trace) << name << " released"; }

  // Starts the update thread when background checks are on; the thread holds the object.
  void start();
  // Stops the queue and joins the thread (refused, and the thread left to end by itself,
  // when called on the thread itself).
  void shutdown();

  DriverRef getDriver(const std::string& url, int& status, std::string& errorText);
  bool runOneUpdate();
  std::size_t pendingUpdates() { return updateQueue.size(); }
  bool hasUpdateThread() const { return updateThread.joinable(); }

  // Read from the configuration once, at construction. A later change of the setting neither
  // starts nor stops the checks, whereas installOrUpdate reads the mode anew on every call.
  const bool backgroundUpdates;

 private:
  DriverRef findCachedDriver(const std::string& url);
  DriverRef createInstalledDriver(const std::string& url, int& status, std::string& errorText);
  DriverRef createDriver(const std::string& url, int& status, std::string& errorText);
  DescriptorRef createInstalledDescriptor(const std::string& url, int& status);
  DescriptorRef createDescriptor(const std::string& url);
  bool checkInstalled(const std::string& url, int& status);
  bool installOrUpdate(const DescriptorRef& descriptor, int& status);
  bool installDefault(const DescriptorRef& descriptor, const std::string& dataDir, int& status);
  void updateThreadBody();
  // One background check of a handed-out driver.
  void checkDriver(const DriverRef& driver);
  // Queues a check unless one for the driver's host is waiting already.
  void queueCheck(const DriverRef& driver);

  const std::string name;
  const std::weak_ptr<SessionInterface> session;
  const HtmlDDManager::DefaultBundleLocator defaultBundle;
  const bool startUpdateThread;
  // Guards `stopping`, and is held by createDescriptor while it asks the session for a connection.
  std::mutex stateLock;  // after cacheLock
  std::mutex cacheLock;
  // Keyed by host, so URLs that differ only in their path share one driver. Guarded by cacheLock.
  std::map<std::string, DriverRef> drivers;
  bool stopping = false;
  std::thread updateThread;
  concurrent_queue_boost<DriverRef> updateQueue;
  std::mutex pendingLock;  // leaf
  // Put in by queueCheck, taken out by checkDriver. Both get the key from hostOf; a key formed
  // differently at one end would stay in the set and block later checks of that host.
  std::set<std::string> pendingHosts;
};

namespace {

// Must name the same folder as the HtmlDeviceDriver constructor, or bundles would be installed in
// one place and loaded from another.
bool userDataDir(std::string& dir) {
  return CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName());
}

// Decides by exclusion: "automatic", "always" and an unknown text give true, only the two modes
// named here give false.
bool computeBackgroundUpdates() {
  const std::string mode = Configuration::deviceDriverInstallation();
  return mode != "force-default" && mode != "never";
}

std::string hostOf(const DriverRef& driver) {
  std::string host;
  urlGetHost(driver->getDescriptor()->getUrl(), host);
  return host;
}

}  // namespace

HtmlDDManagerImpl::HtmlDDManagerImpl(const std::string& name,
                                     const std::weak_ptr<SessionInterface>& session,
                                     HtmlDDManager::Options options)
    : backgroundUpdates(computeBackgroundUpdates()),
      name(name),
      session(session),
      defaultBundle(std::move(options.defaultBundle)),
      startUpdateThread(options.startUpdateThread),
      updateQueue(name, &tarvoLogHandle_) {}

// Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
// object.
void HtmlDDManagerImpl::start() {
  if (!backgroundUpdates) {
    TLOG(info) << "Background check for HTML DD updates disabled as per configuration";
    return;
  }
  if (!startUpdateThread) return;
  // Creation failures (std::system_error) go to the session that makes the manager.
  updateThread = std::thread([self = shared_from_this()] { self->updateThreadBody(); });
}

void HtmlDDManagerImpl::shutdown() {
  {
    // The block ends before the join because the update thread takes stateLock itself, in its loop
    // and in createDescriptor; joining with the lock held could leave both waiting forever.
    std::lock_guard<std::mutex> guard(stateLock);
    stopping = true;
    updateQueue.stop();
  }
  // Nothing to wait for when no thread was started or an earlier call has joined or detached it.
  if (!updateThread.joinable()) return;
  if (updateThread.get_id() == std::this_thread::get_id()) {
    // The last holder of the session let go on the update thread itself: joining would wait
    // forever. The thread holds this object and ends on its own once the call returns.
    const std::system_error refused(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "boost thread: trying joining itself");
    TLOG(error) << "Could not join the HTML DD update thread of " << name << ": " << refused.what();
    // Destroying a std::thread that is still joinable calls std::terminate, so the handle must be
    // given up before this object goes.
    updateThread.detach();
    return;
  }
  updateThread.join();
}

DriverRef HtmlDDManagerImpl::getDriver(const std::string& url, int& status,
                                       std::string& errorText) {
  // A hit leaves `status` and `errorText` as they were. A URL without host comes back empty here
  // and then fails again in createDescriptor.
  DriverRef driver = findCachedDriver(url);
  if (driver) {
    if (backgroundUpdates) queueCheck(driver);
    TLOG(trace) << "Using cached html dd for " << maskSecrets(url);
    return driver;
  }
  driver = createInstalledDriver(url, status, errorText);
  if (!driver) return nullptr;
  std::string host;
  urlGetHost(url, host);
  {
    // Locked only now, because an installation may download for long and would hold up requests
    // for other hosts. The assignment replaces an entry that another request for this host may
    // have stored meanwhile.
    std::lock_guard<std::mutex> guard(cacheLock);
    drivers[host] = driver;
  }
  TLOG(trace) << "Created and cached html dd for " << host;
  return driver;
}

DriverRef HtmlDDManagerImpl::findCachedDriver(const std::string& url) {
  std::string host;
  if (!urlGetHost(url, host)) {
    TLOG(error) << maskSecrets(url) << " is not a valid url, it has no host part";
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(cacheLock);
  const auto it = drivers.find(host);
  if (it == drivers.end()) return nullptr;
  const DriverRef driver = it->second;
  // The bundle's folder can vanish while its driver is cached, so each hit is tested against the
  // disk. A stale entry is dropped and the request goes on to install again; callers that hold the
  // old driver keep it through their own reference.
  if (driver->getDescriptor()->isInstalled(driver->getDataDir())) {
    TLOG(trace) << "Using HTML DD " << static_cast<const void*>(driver.get());
    return driver;
  }
  drivers.erase(it);
  TLOG(info) << "Cached HTML dd was removed for host " << host;
  return nullptr;
}

DriverRef HtmlDDManagerImpl::createInstalledDriver(const std::string& url, int& status,
                                                   std::string& errorText) {
  const DescriptorRef descriptor = createInstalledDescriptor(url, status);
  if (!descriptor) return nullptr;
  auto driver = std::make_shared<HtmlDeviceDriver>(descriptor);
  if (!driver->load(status, errorText)) return nullptr;
  // Comes after the load, so a driver that failed to load is not queued.
  if (backgroundUpdates) queueCheck(driver);
  return driver;
}

// Loads what lies on disk, without installing and without queueing a check. checkDriver relies on
// the latter: a check that queued the next one for its host would keep the update thread busy
// without end.
DriverRef HtmlDDManagerImpl::createDriver(const std::string& url, int& status,
                                          std::string& errorText) {
  const DescriptorRef descriptor = createDescriptor(url);
  if (!descriptor) return nullptr;
  auto driver = std::make_shared<HtmlDeviceDriver>(descriptor);
  if (!driver->load(status, errorText)) return nullptr;
  return driver;
}

DescriptorRef HtmlDDManagerImpl::createInstalledDescriptor(const std::string& url, int& status) {
  const DescriptorRef descriptor = createDescriptor(url);
  if (!descriptor) return nullptr;
  if (!installOrUpdate(descriptor, status)) return nullptr;
  // The installer's success is not taken as proof: the files are looked for on disk before a
  // driver is built on them.
  if (!checkInstalled(url, status)) return nullptr;
  return descriptor;
}

DescriptorRef HtmlDDManagerImpl::createDescriptor(const std::string& url) {
  // Declared before the lock: should this be the last reference to the session, the session
  // (and with it a manager) goes only after the lock is released.
  std::shared_ptr<SessionInterface> owner;
  std::shared_ptr<UTarvoConnectionWrapperInterface> connection;
  // checkDriver reaches this point with cacheLock held, so code under this lock must not take
  // cacheLock.
  std::lock_guard<std::mutex> guard(stateLock);
  std::string host;
  if (!urlGetHost(url, host)) return nullptr;
  owner = session.lock();
  // An expired session and a host without a connection end alike: `connection` stays empty, and
  // the descriptor gets neither version nor override.
  if (owner) {
    const std::shared_ptr<UTarvoConnectionManager> cache = owner->getUTarvoConnectionManager();
    if (cache) connection = cache->getConnection(host);
  }
  if (connection) {
    return createHtmlDeviceDriverDescriptor(url, connection->getMicroVersion(),
                                            connection->getCustomUrl());
  }
  TLOG(warn) << "No cached connection for " << host
             << " - any HTML DD override directive from device has been lost and default HTML DD "
                "will be used";
  return createHtmlDeviceDriverDescriptor(url, std::string(), std::string());
}

bool HtmlDDManagerImpl::checkInstalled(const std::string& url, int& status) {
  std::string dataDir;
  if (!userDataDir(dataDir)) {
    status = DATA_DIR_ACCESS_ERROR;
    return false;
  }
  // The install folder does not depend on version or override, so a descriptor made from the URL
  // alone is enough to look at the disk.
  const DescriptorRef descriptor = createHtmlDeviceDriverDescriptor(url, std::string());
  if (!descriptor) {
    status = UNSPECIFIED_ERROR;
    return false;
  }
  std::string host;
  if (!urlGetHost(url, host)) {
    TLOG(error) << maskSecrets(url) << " is not a valid url, it has no host part";
    status = INVALID_URL;
    return false;
  }
  if (descriptor->isInstalled(dataDir)) {
    TLOG(trace) << "HTML DD cached on filesystem for " << maskSecrets(url);
    return true;
  }
  status = GUIREP_BAD_STRUCTURE;
  TLOG(info) << "Installation necessary as no HTML device driver cached on filesystem for url "
             << maskSecrets(url);
  return false;
}

bool HtmlDDManagerImpl::installOrUpdate(const DescriptorRef& descriptor, int& status) {
  std::string dataDir;
  if (!userDataDir(dataDir)) {
    status = DATA_DIR_ACCESS_ERROR;
    return false;
  }
  if (Configuration::deviceDriverInstallation() == "force-default") {
    return installDefault(descriptor, dataDir, status);
  }
  std::string fileUrl;
  // The locator is tested first because calling an empty std::function throws
  // std::bad_function_call. `fileUrl` is used only when the locator returned true.
  const bool haveDefault = defaultBundle && defaultBundle(descriptor->getUrl(), fileUrl);
  std::string errorText;
  bool downloaded = false;
  GuiRepManager& repository = GuiRepManager::instance();
  if (haveDefault) {
    if (!repository.installBundleWithFallback(dataDir, descriptor, fileUrl, status, errorText,
                                              downloaded, false)) {
      TLOG(error) << "guirep install failed" << status << " " << errorText;
      return false;
    }
  } else if (!repository.installBundle(dataDir, descriptor, status, errorText, downloaded, false)) {
    TLOG(error) << "html dd installation for " << maskSecrets(descriptor->getUrl())
                << " failed. ec=" << status << " [" << errorText << "]";
    return false;
  }
  return true;
}

bool HtmlDDManagerImpl::installDefault(const DescriptorRef& descriptor, const std::string& dataDir,
                                       int& status) {
  std::string fileUrl;
  // Without a default bundle the installation fails and no download is tried; `status` stays as
  // the caller passed it.
  if (!defaultBundle || !defaultBundle(descriptor->getUrl(), fileUrl)) {
    TLOG(error) << "Force default config option set but no default html dd bundle found for "
                << maskSecrets(descriptor->getUrl());
    return false;
  }
  descriptor->setUrlOverride(fileUrl);
  std::string errorText;
  bool downloaded = false;
  if (!GuiRepManager::instance().installBundle(dataDir, descriptor, status, errorText, downloaded,
                                               false)) {
    TLOG(error) << "html dd installation of default for " << maskSecrets(descriptor->getUrl())
                << " failed. ec=" << status << " [" << errorText << "]";
    return false;
  }
  return true;
}

void HtmlDDManagerImpl::queueCheck(const DriverRef& driver) {
  {
    std::lock_guard<std::mutex> guard(pendingLock);
    // insert reports false when the host is in the set already: ten requests for one host while
    // its check waits give one queue entry, not ten.
    if (!pendingHosts.insert(hostOf(driver)).second) return;
  }
  // pendingLock is released before the queue is touched, which keeps it a leaf.
  updateQueue.push(driver);
}

void HtmlDDManagerImpl::updateThreadBody() {
  // An exception leaving a thread function would end the process through std::terminate. Caught
  // here, it ends the loop and with it this manager's background thread.
  try {
    for (;;) {
      {
        // Held for the test only. If it were kept during the wait in pop, shutdown could not get
        // the lock to stop the queue.
        std::lock_guard<std::mutex> guard(stateLock);
        if (stopping) return;
      }
      DriverRef driver;
      // A pop that yields nothing leads back to the test of `stopping`, which is how the loop ends
      // after a shutdown.
      if (!updateQueue.pop(driver)) continue;
      checkDriver(driver);
    }
  } catch (const std::exception& e) {
    TLOG(error) << "Run-away exception in " << name << ": " << e.what();
  } catch (...) {
    TLOG(error) << "Run-away exception in " << name;
  }
}

bool HtmlDDManagerImpl::runOneUpdate() {
  DriverRef driver;
  if (!updateQueue.tryPop(driver)) return false;
  checkDriver(driver);
  return true;
}

void HtmlDDManagerImpl::checkDriver(const DriverRef& driver) {
  const std::string host = hostOf(driver);
  {
    // From here on a new hand-out of the host queues the next check.
    std::lock_guard<std::mutex> guard(pendingLock);
    pendingHosts.erase(host);
  }
  const DescriptorRef old = driver->getDescriptor();
  const DescriptorRef fresh = createDescriptor(old->getUrl());
  // A copy: the repository may replace the override of what it installs, and the cached
  // driver's descriptor is read by other threads.
  DescriptorRef descriptor = std::make_shared<HtmlDeviceDriverDescriptor>(*old);
  // With an old hardware version "1.0" and an announced "1.1", the fresh descriptor is installed,
  // so the new version and location are used. With equal data the copy of the old one is checked
  // again.
  if (fresh && fresh->metaDataChanged(*old)) {
    std::string downloadUrl;
    fresh->getDownloadUrl(downloadUrl);
    TLOG(trace) << "HTML DD meta data changed for " << maskSecrets(old->getUrl()) << ", old = ["
                << old->getHwVersion() << "], new = [" << fresh->getHwVersion() << ", "
                << downloadUrl << "]";
    descriptor = fresh;
  }
  // The result of a background check goes no further than the log: `status` is local, and on
  // failure the cache stays as it was.
  int status = 0;
  if (!installOrUpdate(descriptor, status)) return;
  const std::string url = descriptor->getUrl();
  // Held from the lookup to the assignment, so no request can store a driver in between.
  // createDriver takes stateLock inside it, which is the permitted order; getDriver must not be
  // called here, as it would lock cacheLock a second time.
  std::lock_guard<std::mutex> guard(cacheLock);
  if (drivers.count(host) != 0) return;
  std::string errorText;
  const DriverRef loaded = createDriver(url, status, errorText);
  if (!loaded) return;
  drivers[host] = loaded;
  TLOG(info) << "Updated cached version of HTML DD for " << host << " to "
             << static_cast<const void*>(loaded.get());
}

// ---- HtmlDDManager

HtmlDDManager::HtmlDDManager(const std::string& name,
                             const std::weak_ptr<SessionInterface>& session)
    : HtmlDDManager(name, session, Options()) {}

HtmlDDManager::HtmlDDManager(const std::string& name,
                             const std::weak_ptr<SessionInterface>& session, Options options)
    : impl_(std::make_shared<HtmlDDManagerImpl>(name, session, std::move(options))) {
  TLOG(trace) << "+HtmlDDManager ctor: " << name;
  // If the thread cannot be created, the exception leaves this constructor and the destructor does
  // not run; there is no thread to stop then.
  impl_->start();
}

HtmlDDManager::~HtmlDDManager() {
  TLOG(trace) << "+HtmlDDManager dtor";
  // Releasing impl_ alone would not end the thread, which holds its own reference.
  impl_->shutdown();
}

std::shared_ptr<HtmlDeviceDriver> HtmlDDManager::getDriver(const std::string& url, int& status,
                                                           std::string& errorText) {
  return impl_->getDriver(url, status, errorText);
}

bool HtmlDDManager::backgroundUpdates() const { return impl_->backgroundUpdates; }
bool HtmlDDManager::hasUpdateThread() const { return impl_->hasUpdateThread(); }
std::size_t HtmlDDManager::pendingUpdates() const { return impl_->pendingUpdates(); }
bool HtmlDDManager::runOneUpdate() { return impl_->runOneUpdate(); }

void registerHtmlDDManagerFactory(HtmlDDManager::DefaultBundleLocator defaultBundle) {
  // The lambda keeps its own copy of the locator, since it runs after this call has returned.
  WebUiHooks::setHtmlDDManagerFactory(
      [defaultBundle](const std::string& name, const std::weak_ptr<SessionInterface>& session) {
        HtmlDDManager::Options options;
        options.defaultBundle = defaultBundle;
        return std::make_shared<HtmlDDManager>(name, session, std::move(options));
      });
}

}  // namespace tarvo
