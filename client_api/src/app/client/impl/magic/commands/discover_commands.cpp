/*
 * Serves the start page, a few per-user settings and some answers made of a skin image. Data
 * reaches a page through the context's variables, and one command can run another on the same
 * context after setting the variable that the other reads: the login-guarded start page runs the
 * plain one once a session is active, and the logo answers go through the image command. Language
 * and home page are kept as small text files in the user data directory, each replaced as a whole.
 * The discovery function is process-wide state behind a mutex.
 */
#include "app/client/impl/magic/commands/discover_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/history/magic_history.h"
#include "app/client/impl/magic/homepage.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/magic/mime_types.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "util/discovery/local_discovery.h"
#include "util/topic/tarvo_topic_service.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

// The templates "/show_template" renders: pages that need nothing a command sets.
const std::set<std::string> kShownTemplates = {"about.tpt"};

// Allocated once and never deleted, so the mutex stays usable for code that still runs while
// static objects are destroyed at exit. The function object below is kept the same way.
std::mutex& seamMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

DeviceDiscoverySeam& seam() {
  static DeviceDiscoverySeam* function = new DeviceDiscoverySeam;
  return *function;
}

std::vector<std::string> discoverDeviceIds() {
  DeviceDiscoverySeam current;
  {
    // The function is copied under the lock and called after it is released. Called with the lock
    // held, a slow function would block the setter, and one that calls the setter itself would
    // deadlock on this non-recursive mutex.
    const std::lock_guard<std::mutex> guard(seamMutex());
    current = seam();
  }
  if (current) return current();
  LocalDeviceMap devices;
  discoverLocalDevices(devices);  // a failed discovery is an empty list
  std::vector<std::string> ids;
  for (const auto& entry : devices) ids.push_back(entry.first);
  return ids;
}

bool userDataDir(std::string& dir) {
  return CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName());
}

// Writes `text` as the whole file; false with the reason in `reason`.
bool writeWhole(const std::string& path, const std::string& text, std::string& reason) {
  // Truncating on open drops the old text, so a shorter value leaves no tail of a longer one
  // behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    reason = "cannot open " + path;
    return false;
  }
  out << text;
  // The stream buffers its output, so a write error may show up only at the flush. Testing the
  // stream before it could report success for text that never left the buffer.
  out.flush();
  if (!out) {
    reason = "cannot write " + path;
    return false;
  }
  return true;
}

// Overwrites the request's "name", so the image command sends the logo whatever name the request
// carried.
bool answerLogo(MagicContext& ctx) {
  ctx.variables().set("name", "logo.png");
  ShowImageCommand image;
  return image.execute(ctx);
}

}  // namespace

void setDeviceDiscoverySeamForTesting(DeviceDiscoverySeam function) {
  const std::lock_guard<std::mutex> guard(seamMutex());
  seam() = std::move(function);
}

DiscoverCommand::DiscoverCommand()
    : MagicCommand("/discover", "Discover available local devices", "discover.tpt", false) {}

bool DiscoverCommand::execute(MagicContext& ctx) {
  ctx.ensureSessionId();
  MagicVariables& vars = ctx.variables();
  vars.set("title", "Available local devices");
  std::vector<std::string> ids = discoverDeviceIds();
  // Neither source promises an order here, so sorting gives the page a stable list.
  std::sort(ids.begin(), ids.end());
  vars.setList("devices", ids);
  std::string homepage;
  if (readHomepageFile(ctx, homepage)) vars.set("homepage", homepage);
  std::vector<std::string> history;
  MagicHistory::instance()->getRecent(history, 5);
  vars.setList("history", history);
  return ctx.renderTemplate("discover.tpt");
}

DiscoverWithAclCommand::DiscoverWithAclCommand()
    : MagicCommand("/discover_acl", "Discover available local devices", "discover.tpt", true) {}

bool DiscoverWithAclCommand::execute(MagicContext& ctx) {
  // Set before the session check, so that both the device page and the login page get the marker.
  ctx.variables().set("acl", kAclMarker);
  ctx.ensureSessionId();
  const std::shared_ptr<SessionInterface> session = ctx.session();
  if (session && session->isActive()) {
    DiscoverCommand discover;
    return discover.execute(ctx);
  }
  // Replaces any "url" of the request, so the login command is given this page's path and not one
  // from outside.
  ctx.variables().set("url", "/discover_acl");
  PromptLoginCommand login;
  return login.execute(ctx);
}

SetLanguageCommand::SetLanguageCommand()
    : MagicCommand("/set_lang", "Set language", "set_lang.tpt", true) {
  requiredParameters_.push_back("lang");
}

bool SetLanguageCommand::execute(MagicContext& ctx) {
  // A request that fails the parameter check ends here as handled, before any file is touched.
  if (!checkParameters(ctx)) return true;
  std::string dir;
  if (!userDataDir(dir)) return false;
  const std::string path = dir + "/language.txt";
  const std::string language = ctx.variables().get("lang");
  // The choice "system" is stored as the absence of the file. A file that is already missing is
  // the wanted state, so ENOENT is no error and choosing "system" twice works both times.
  if (language == "system") {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      TLOG(error) << "Could not write language file: " << std::strerror(errno);
    }
  } else {
    std::string reason;
    // Subscribers are told only after the write succeeded, so they never hear of a language that
    // could not be stored.
    if (writeWhole(path, language, reason)) {
      TarvoTopicService::instance()->notify("topicLangChanged", language);
    } else {
      TLOG(error) << "Could not write language file: " << reason;
    }
  }
  return ctx.renderTemplate("set_lang.tpt");
}

SetHomePageCommand::SetHomePageCommand()
    : MagicCommand("/set_home_page", "Set Tarvo home page", "set_home_page.tpt", true) {
  requiredParameters_.push_back("url");
}

bool SetHomePageCommand::execute(MagicContext& ctx) {
  if (Configuration::enablePrivateMode()) return true;
  if (!checkParameters(ctx)) return true;
  std::string dir;
  if (!userDataDir(dir)) return false;
  const std::string path = dir + "/homepage.txt";
  MagicVariables& vars = ctx.variables();
  std::ifstream existing(path);
  // The stream above is opened only to learn whether a readable file exists. With "create_only" an
  // existing home page stays as it is; without it, or with no file yet, the url is written. Only
  // the presence of "create_only" is asked for, not its value.
  if (!(existing.good() && vars.has("create_only"))) {
    std::string reason;
    if (!writeWhole(path, vars.get("url"), reason)) {
      TLOG(error) << "Could not write tarvo home page file: " << reason;
    }
  }
  if (!vars.has("callback")) return ctx.renderTemplate("set_home_page.tpt");
  ctx.renderTemplate("set_home_page_jsonp.tpt");
  // Set after rendering, so that the JSONP type is the last one given to the response.
  ctx.setMimeType(kJsonpMimeType);
  return true;
}

ShowTemplateMagicCommand::ShowTemplateMagicCommand()
    : MagicCommand("/show_template", "Show template", "", true) {
  requiredParameters_.push_back("name");
}

bool ShowTemplateMagicCommand::execute(MagicContext& ctx) {
  if (!checkParameters(ctx)) return true;
  std::string dir;
  if (!CommonEnvironment::instance()->getTemplateDir(dir)) {
    TLOG(error) << "Could not get template directory";
    return false;
  }
  const std::string name = ctx.variables().get("name");
  if (!MagicContext::isSafeRelativePath(name)) return false;
  // The other templates expect what their commands set (a form's target, a redirect's URL, a
  // list of links); filled from a request instead they would let it choose those.
  if (kShownTemplates.count(name) == 0) {
    TLOG(warn) << "Template is not shown directly: " << name;
    return false;
  }
  return ctx.renderTemplate(name);
}

ShowImageCommand::ShowImageCommand()
    : MagicCommand("/show_image", "Show image with specified name", "", false) {}

bool ShowImageCommand::execute(MagicContext& ctx) {
  std::string name;
  ctx.variables().getIfPresent("name", name);
  return ctx.sendSkinImage(name);
}

FeatureEnabledCommand::FeatureEnabledCommand()
    : MagicCommand("/feature_enabled",
                   "Cross-security domain capable query about feature enablement", "", true) {
  // The registry may be made before the configuration file is read: the default then.
  const bool fileRead = Configuration::instance()->fileRead();
  if (Configuration::useSingleSignOn(!fileRead)) enabledFeatures_.insert("sso");
  enabledFeatures_.insert("foo");
}

// The answer lies in whether an image arrives: a page of another origin cannot read the response,
// but it can see an image element load or fail. An enabled feature yields the logo; an unknown or
// unnamed one yields an empty body typed as an image, and false.
bool FeatureEnabledCommand::execute(MagicContext& ctx) {
  std::string feature;
  if (ctx.variables().getIfPresent("feature", feature)) {
    if (enabledFeatures_.count(feature) != 0) return answerLogo(ctx);
  } else {
    TLOG(warn) << "No feature name specified to " << path();
  }
  ctx.setResponse(std::string(), "text/html");
  ctx.setMimeType("image/jpeg");
  return false;
}

HistoryAddCommand::HistoryAddCommand() : MagicCommand("/history_add", "", "", true) {}

bool HistoryAddCommand::execute(MagicContext& ctx) {
  // In private mode the host is neither read nor stored and the caller still gets the logo.
  // Outside it, a request without "host" returns false and gets no logo.
  if (!Configuration::enablePrivateMode()) {
    std::string host;
    if (!ctx.variables().getIfPresent("host", host)) {
      TLOG(warn) << "No host specified";
      return false;
    }
    TLOG(trace) << "Adding " << host << " to history";
    MagicHistory::instance()->add(host);
  }
  return answerLogo(ctx);
}

}  // namespace tarvo
