/*
 * Recognises hosted plugin URLs and builds the base and error page URLs. The request's own scheme
 * is carried into them, with the configured one as fallback.
 */
#include "app/client/impl/request_handler/page_urls.h"

#include <cstring>

#include "base/configuration.h"
#include "util/http_utils.h"
#include "util/url_parts.h"

namespace tarvo {

bool isHostedPluginUrl(const std::string& url) {
  std::string path;
  if (!splitUrl(url, nullptr, nullptr, nullptr, &path)) return false;
  // The added slash demands a path below the directory: "/tarvo/hosted_plugin/a" matches,
  // "/tarvo/hosted_plugin" and "/tarvo/hosted_plugins/a" do not.
  const std::string below = std::string(kHostedPluginPath) + "/";
  return path.size() >= below.size() && path.compare(0, below.size(), below) == 0;
}

std::string makeShowErrorUrl(std::int32_t code, const std::string& url) {
  std::string scheme;
  if (!urlGetScheme(url, scheme) || scheme.empty()) scheme = Configuration::urlScheme();
  return scheme + "://self" + kShowErrorPath + "?event=" + std::to_string(code) +
         "&details=" + urlEncode(url);
}

std::string selfBaseUrl(const std::string& url) {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  if (!splitUrl(url, &scheme, &host, &port)) {
    return Configuration::urlScheme() + "://" + Configuration::magicHostName();
  }
  if (scheme.empty()) scheme = Configuration::urlScheme();  // "//host/..."
  if (isHostedPluginUrl(url)) {
    // Plugin pages are recognised on any host, so host and port are kept here.
    return scheme + "://" + host + ":" + std::to_string(port) + kHostedPluginPath;
  }
  return scheme + "://" + Configuration::magicHostName();
}

}  // namespace tarvo
