/*
 * Gets each part from splitUrl by passing an address for the wanted part and null, or nothing, for
 * the others.
 */
#include "util/url_parts.h"

#include "util/http_utils.h"

namespace tarvo {

bool urlGetScheme(const std::string& url, std::string& out) { return splitUrl(url, &out); }

bool urlGetHost(const std::string& url, std::string& out) { return splitUrl(url, nullptr, &out); }

bool urlGetPath(const std::string& url, std::string& out, bool strip) {
  if (!splitUrl(url, nullptr, nullptr, nullptr, &out)) return false;
  // Removes one slash at most: "/a/b" becomes "a/b" and "/" becomes empty.
  if (strip && !out.empty() && out[0] == '/') out.erase(0, 1);
  return true;
}

bool urlGetQuery(const std::string& url, std::string& out) {
  return splitUrl(url, nullptr, nullptr, nullptr, nullptr, &out);
}

bool urlWithoutQuery(const std::string& url, std::string& out) {
  std::string scheme;
  std::string host;
  std::string path;
  if (!splitUrl(url, &scheme, &host, nullptr, &path)) return false;
  out = scheme + "://" + host;
  // Keeps host and path apart when the path comes without a leading slash.
  if (!path.empty() && path[0] != '/') out += '/';
  out += path;
  return true;
}

}  // namespace tarvo
