/*
 * Splits URLs, converts percent-encoding and reads parameters from query strings and form posts.
 * The parsers work on local values and write their outputs at the end or once the input is
 * accepted, so a false result leaves the caller's data alone. Both parameter readers decode values
 * through one helper that falls back to the raw text, so one bad value does not lose the rest.
 * HTTP requests are handed to a new CurlClient per call.
 */
#include "util/http_utils.h"

#include <string_view>

#include "base/log.h"
#include "util/body_parsers.h"
#include "util/http_client/curl/curl_client.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Giving the size instead of npos lets splitUrl subtract positions without a special case for the
// end.
std::size_t findOrEnd(std::string_view text, const char* chars, std::size_t from) {
  const std::size_t found = text.find_first_of(chars, from);
  return found == std::string_view::npos ? text.size() : found;
}

// Percent-decodes value; keeps it raw with a warning when it does not decode.
std::string decodedOrRaw(const std::string& value) {
  std::string decoded;
  if (urlDecode(value, decoded)) return decoded;
  TLOG(warn) << "Could not URL decode value '" << value << "', skipping decoding";
  return value;
}

}  // namespace

bool splitUrl(const std::string& url, std::string* scheme, std::string* host, std::uint16_t* port,
              std::string* path, std::string* query) {
  // Read as a zero-terminated text, like every caller hands it on.
  std::string_view text(url.c_str());
  const std::size_t blanks = text.find_first_not_of(' ');
  text.remove_prefix(blanks == std::string_view::npos ? text.size() : blanks);

  // The first delimiter decides the form: a ':' ends a scheme, a '/' at the start means none was
  // given. Text such as "host/path" or nothing but blanks is refused.
  const std::size_t stop = text.find_first_of(":/?#");
  std::string_view schemeText;
  std::size_t hostStart = 0;
  if (stop != std::string_view::npos && text[stop] == ':') {
    if (stop == 0 || text.substr(stop + 1, 2) != "//") return false;
    schemeText = text.substr(0, stop);
    hostStart = stop + 3;
  } else if (stop == 0 && text[0] == '/') {
    if (text.substr(0, 2) != "//" || text.size() == 2) return false;
    hostStart = 2;
  } else {
    return false;
  }

  const std::size_t hostEnd = findOrEnd(text, ":/?#", hostStart);
  std::size_t cursor = hostEnd;
  std::uint32_t portValue = 0;
  if (cursor < text.size() && text[cursor] == ':') {
    const std::size_t portEnd = findOrEnd(text, "/?#", cursor + 1);
    // A ':' with no digits after it is refused rather than given the default port.
    if (portEnd == cursor + 1) return false;
    for (std::size_t i = cursor + 1; i < portEnd; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return false;
      portValue = portValue * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after every digit, so the value cannot wrap: at most 65535 * 10 + 9 = 655359 is
      // reached before it is refused.
      if (portValue > 65535) return false;
    }
    if (portValue == 0) return false;
    cursor = portEnd;
  } else if (schemeText == "https") {
    portValue = 443;
  } else if (schemeText == "http") {
    portValue = 80;
  }

  const std::size_t pathEnd = findOrEnd(text, "?#", cursor);
  std::string_view pathText = text.substr(cursor, pathEnd - cursor);
  while (!pathText.empty() && pathText.back() == '/') pathText.remove_suffix(1);
  if (pathText.empty()) pathText = "/";

  std::string_view queryText;
  // A '?' behind a '#' belongs to the fragment: "/a#b?c" has the path "/a" and no query, while
  // "/a//?q=1" gives "/a" and "q=1".
  if (pathEnd < text.size() && text[pathEnd] == '?') {
    const std::size_t queryEnd = findOrEnd(text, "#", pathEnd + 1);
    queryText = text.substr(pathEnd + 1, queryEnd - pathEnd - 1);
  }

  // The views point into url's own buffer, so no output may be that same string: the first write
  // would change what the later ones read.
  if (scheme) scheme->assign(schemeText);
  if (host) host->assign(text.substr(hostStart, hostEnd - hostStart));
  if (port) *port = static_cast<std::uint16_t>(portValue);
  if (path) path->assign(pathText);
  if (query) query->assign(queryText);
  return true;
}

std::string urlEncode(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A plain char may be negative, which would make the shift below index outside the digits.
    // Byte E9 becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

bool urlEncode(const std::string& text, std::string& out) {
  out = urlEncode(text);
  return true;
}

// Reverses urlEncode: that writes a blank as "%20" and a plus sign as "%2B", so a bare "+" can
// stand for a blank here.
bool urlDecode(const std::string& text, std::string& out) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%') {
      // The '%' and two digits need three characters; "%4" at the end has two and fails before
      // anything past the end is read.
      if (text.size() - i < 3) return false;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      decoded += static_cast<char>(high * 16 + low);
      // Skips the two digits, and the loop's own step skips the '%'. "%41" gives 4 * 16 + 1 = 65,
      // an "A".
      i += 2;
    } else {
      decoded += c;
    }
  }
  out.swap(decoded);
  return true;
}

// Adds to params: names already there are overwritten, others stay. "a=1&&b=x=y" stores "1" for
// "a", an empty value for the empty name and "x=y" for "b".
bool parseQueryString(const std::string& text, ParameterMap& params) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = text.find('&', start);
    const std::size_t end = amp == std::string::npos ? text.size() : amp;
    const std::string_view segment(text.data() + start, end - start);
    const std::size_t equals = segment.find('=');
    if (equals == std::string_view::npos) {
      params[std::string(segment)] = std::string();
    } else {
      params[std::string(segment.substr(0, equals))] =
          decodedOrRaw(std::string(segment.substr(equals + 1)));
    }
    // Tested after the segment is stored, so the text behind the last '&' counts even when it is
    // empty.
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return true;
}

bool parsePostBody(const std::string& body, const std::string& mimeType, ParameterMap& params) {
  FormFields fields;
  if (!parseFormBody(body, mimeType, fields)) return false;
  const bool decode = mimeType == "application/x-www-form-urlencoded";
  for (const auto& [name, field] : fields) {
    // In other types a '+' or '%' is plain data, so decoding would damage the value.
    params[name] = decode ? decodedOrRaw(field.value) : field.value;
  }
  return true;
}

void urlStripScheme(const std::string& url, std::string& out) {
  const std::size_t found = url.find("://");
  out = found == std::string::npos ? url : url.substr(found + 3);
}

std::optional<HttpResponse> submitHttpRequest(const HttpRequest& request) {
  // A client of its own for each call keeps threads from sharing a handle, at the price of a new
  // connection every time.
  CurlClient client;
  return client.submit(request);
}

}  // namespace tarvo
