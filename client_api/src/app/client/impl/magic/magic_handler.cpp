/*
 * Routes a URL to a command and runs it against a context that exists for that one run. The
 * hosted-plugin test comes first, then the magic host, and what remains goes to a controller made
 * by the registered factory. The command writes through the caller's response reference, and its
 * success counts once the context also has a MIME type. The factory is the one piece of state
 * shared between handlers here, and a mutex guards it. The base URL functions at the end build
 * link prefixes by the same hosted or not hosted distinction.
 */
#include "app/client/impl/magic/magic_handler.h"

#include <mutex>
#include <utility>

#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/request_handler/page_urls.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/data_chunk.h"
#include "util/http_utils.h"
#include "util/log_masking.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

constexpr const char* kDefaultPagePath = "/discover";
// "/tarvo/hosted_plugin" without the "/" that follows it.
constexpr std::size_t kHostedPluginPrefixLength = 20;

struct ControllerFactory {
  std::mutex mutex;
  MagicHandler::DeviceControllerFactory factory;
};

// The holder is allocated once and not deleted, so a request still running while the process shuts
// down does not meet a destroyed mutex or factory.
ControllerFactory& controllerFactory() {
  static ControllerFactory* holder = new ControllerFactory;
  return *holder;
}

}  // namespace

MagicHandler::MagicHandler(std::string url, std::shared_ptr<DataChunk>& response,
                           PostDataReceiverInterface* postData,
                           std::shared_ptr<SessionInterface> session)
    : url_(std::move(url)),
      response_(response),
      postData_(postData),
      session_(std::move(session)) {}

MagicHandler::~MagicHandler() { TLOG(trace) << "MagicHandler dtor"; }

void MagicHandler::setDeviceControllerFactory(DeviceControllerFactory factory) {
  const std::lock_guard<std::mutex> guard(controllerFactory().mutex);
  controllerFactory().factory = std::move(factory);
}

MagicResult MagicHandler::handle(std::string& mimeType) {
  // Masking is paid for up front just when tracing is on. The warnings and errors below mask the
  // URL themselves, because this string is empty when tracing is off.
  const bool traced = TLOG_ENABLED(trace);
  const std::string logged = traced ? maskSecrets(url_) : std::string();
  std::string path;
  if (!urlGetPath(url_, path, false)) path.clear();

  const bool hostedPlugin = isHostedPluginUrl(url_);
  const bool self = !hostedPlugin && isSelfUrl(url_);
  MagicCommand* command = nullptr;
  std::unique_ptr<MagicCommand> controller;
  if (hostedPlugin || self) {
    if (hostedPlugin) {
      TLOG(trace) << "Handling hosted plugin request " << logged;
      // Leaves the path as the registry knows it: "/tarvo/hosted_plugin/discover" loses its first
      // 20 characters and becomes "/discover". A path of 20 characters or fewer becomes empty,
      // which also keeps substr from being called past the end.
      path = path.size() > kHostedPluginPrefixLength ? path.substr(kHostedPluginPrefixLength)
                                                     : std::string();
    }
    TLOG(trace) << "Handling self request " << logged;
    MagicCommandRegistry& registry = MagicCommandRegistry::instance();
    command = registry.find(path);
    if (command == nullptr) {
      TLOG(warn) << "No command associated with magic URL " << maskSecrets(url_);
      command = registry.find(kDefaultPagePath);
      if (command == nullptr) {
        TLOG(error) << "No command associated with magic URL " << maskSecrets(url_)
                    << " and we could not show default page";
        return noCommand;
      }
    }
  } else {
    DeviceControllerFactory factory;
    {
      const std::lock_guard<std::mutex> guard(controllerFactory().mutex);
      // The factory is copied under the lock and called after it is released, so slow controller
      // creation does not hold up other requests, and a factory that registers another one does
      // not deadlock.
      factory = controllerFactory().factory;
    }
    if (factory) controller = factory(session_);
    if (!controller) {
      TLOG(error) << "No device request controller for " << maskSecrets(url_);
      return failed;
    }
    // The raw pointer borrows from the unique_ptr declared at the top of the method, which keeps
    // the controller alive until after the context below is destroyed.
    command = controller.get();
  }

  TLOG(trace) << "Executing Magic command associated with " << logged;
  MagicResult result = failed;
  {
    MagicContext context(url_, response_, postData_, session_, hostedPlugin);
    const bool ok = command->execute(context);
    if (!ok) {
      TLOG(trace) << "Magic command associated with " << logged
                  << " failed - all resources released";
    } else if (context.getMimeType(mimeType)) {
      // A command may succeed without leaving a response object, so the pointer is checked before
      // its length is read.
      TLOG(trace) << "Magic command associated with " << logged << " generated a response of size "
                  << (response_ ? static_cast<long long>(response_->length()) : 0LL)
                  << " (positive or negative) - all resources released";
      result = handled;
    } else {
      TLOG(error) << "Mimetype not set on response - rendering failed";
    }
  }
  return result;
}

bool isSelfUrl(const std::string& url) {
  std::string host;
  if (!urlGetHost(url, host)) return false;
  return host == Configuration::magicHostName();
}

std::string magicBaseUrl(const std::string& url, bool hostedPlugin) {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  if (!splitUrl(url, &scheme, &host, &port)) {
    return Configuration::urlScheme() + "://" + Configuration::magicHostName();
  }
  // Without this, a URL that has no scheme would give a prefix starting with "://".
  if (scheme.empty()) scheme = Configuration::urlScheme();  // "//host/..."
  if (hostedPlugin) {
    return scheme + "://" + host + ":" + std::to_string(port) + kHostedPluginPath;
  }
  // The page's own host is dropped here, since for a device page it names the device. Its scheme
  // is kept, as that selects the skin.
  return scheme + "://" + Configuration::magicHostName();
}

std::string magicBaseUrlOf(const std::string& url) {
  return magicBaseUrl(url, isHostedPluginUrl(url));
}

}  // namespace tarvo
