// Small getters of one part of a URL, over splitUrl (util/http_utils.h). Each returns false,
// leaving `out` untouched, when the URL does not split.
#pragma once

#include <string>

namespace tarvo {

// The text before "://".
bool urlGetScheme(const std::string& url, std::string& out);
// The host, without port.
bool urlGetHost(const std::string& url, std::string& out);
// The path ("/" for none, no trailing '/'); with `strip` without its leading '/' (so a URL
// without path gives "").
bool urlGetPath(const std::string& url, std::string& out, bool strip);
// The query, without '?'.
bool urlGetQuery(const std::string& url, std::string& out);
// Scheme, "://", host and path: no port, query or fragment; a URL without path ends in "/".
bool urlWithoutQuery(const std::string& url, std::string& out);

}  // namespace tarvo
