// Fuzzes the URL splitter: no crash or out-of-bounds read on any input, and every URL it
// accepts splits the same way again once rebuilt from its parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/http_utils.h"

namespace {

// Gives 0 for an empty or any other scheme, so the rebuild below writes no port for such a URL
// when the splitter reported 0.
std::uint16_t defaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  std::string scheme, host, path, query;
  std::uint16_t port = 0;
  const bool ok = tarvo::splitUrl(url, &scheme, &host, &port, &path, &query);
  // Leaving out the output pointers must not change the verdict.
  check(ok == tarvo::splitUrl(url));
  if (!ok) return 0;

  check(!path.empty() && path[0] == '/');
  // A trailing slash may remain only when the path is the root itself.
  check(path == "/" || path.back() != '/');
  check(host.find_first_of(":/?#") == std::string::npos);
  check(path.find_first_of("?#") == std::string::npos);
  check(query.find('#') == std::string::npos);
  check(scheme.find_first_of(":/?#") == std::string::npos);

  std::string rebuilt = scheme.empty() ? "//" : scheme + "://";
  rebuilt += host;
  // With https, 443 is left out and the second split has to supply it again; 8443 is written as
  // ":8443".
  if (port != defaultPort(scheme)) rebuilt += ":" + std::to_string(port);
  rebuilt += path;
  if (!query.empty()) rebuilt += "?" + query;
  std::string scheme2, host2, path2, query2;
  std::uint16_t port2 = 0;
  check(tarvo::splitUrl(rebuilt, &scheme2, &host2, &port2, &path2, &query2));
  // Compares the parts, not the strings, since the rebuilt text may differ from the input, as when
  // that spelled out a default port.
  check(scheme2 == scheme && host2 == host && port2 == port && path2 == path && query2 == query);
  return 0;
}
