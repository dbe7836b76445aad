// Fuzzes percent-decoding, query strings and POST bodies. The first byte picks the MIME type;
// the rest is the text. Checks that every byte string survives an encode/decode round trip
// and that the parsers never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "util/body_parsers.h"
#include "util/http_utils.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// Undecodable values write a warning each; without a log core the statements cost nothing, so
// the time goes to the parsers.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::logShutdown();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string decoded;
  check(tarvo::urlDecode(tarvo::urlEncode(text), decoded) && decoded == text);
  tarvo::urlDecode(text, decoded);

  tarvo::ParameterMap params;
  check(tarvo::parseQueryString(text, params) == !text.empty());

  std::string type;
  switch (selector % 6) {
    case 0:
      type = "application/x-www-form-urlencoded";
      break;
    case 1:
      type = "application/x-www-form-urlencoded; charset=utf-8";
      break;
    case 2:
      type = "text/plain";
      break;
    case 3:
      type = "multipart/form-data; boundary=XyZ";
      break;
    case 4:
      type = "multipart/form-data";
      break;
    default: {
      // A boundary taken from the body itself, up to its first line end.
      const std::size_t end = text.find('\n');
      type = "multipart/form-data; boundary=" + text.substr(0, end == std::string::npos ? 8 : end);
      break;
    }
  }
  tarvo::ParameterMap fields;
  const bool parsed = tarvo::parsePostBody(text, type, fields);
  check(parsed == (selector % 6 != 4));
  tarvo::FormFields raw;
  tarvo::parseFormBody(text, type, raw);
  return 0;
}
