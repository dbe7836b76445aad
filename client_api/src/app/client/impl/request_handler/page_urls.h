// Texts of the built-in pages' addresses that the request handler builds and the web UI uses
// too: the login form's path, the error page's URL, the base URL of a request's pages.
// Plain functions; they read the configuration (`urlScheme`, `magicHostName`), so the
// configuration file must have been read.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

// The path of the login form page.
constexpr const char* kLoginFormPath = "/login/form";
// The path of the device discovery page, the default page.
constexpr const char* kDiscoverPath = "/discover";
// The path of the error page.
constexpr const char* kShowErrorPath = "/show_error";
// Pages of a web UI hosted inside another site live below this path, whatever the host.
constexpr const char* kHostedPluginPath = "/tarvo/hosted_plugin";

// True when the path of `url` (splitUrl: no trailing '/') lies below "/tarvo/hosted_plugin/";
// false for a URL that does not split.
bool isHostedPluginUrl(const std::string& url);

// The error page for `code` about `url`: the URL's scheme (the configured `urlScheme` when it
// has none) + "://self/show_error?event=" + code + "&details=" + the percent-encoded URL.
std::string makeShowErrorUrl(std::int32_t code, const std::string& url);

// The base URL of the built-in pages for a request of `url`: for a URL that does not split the
// configured scheme + "://" + magic host name; for a hosted-plugin URL its scheme, host and
// port (443 for "https", 80 for "http", else 0 when none is given) + "/tarvo/hosted_plugin";
// otherwise its scheme + "://" + magic host name.
std::string selfBaseUrl(const std::string& url);

}  // namespace tarvo
