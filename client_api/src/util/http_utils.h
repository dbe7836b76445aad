// Text functions for the library's URLs, built-in pages and form posts: the URL splitter,
// percent-encoding and decoding, query-string and POST-body parsing, scheme stripping; and the
// one-shot HTTP(S) request. Free functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/http_client/http_request.h"

namespace tarvo {

// Name to value; a repeated name keeps the last value.
using ParameterMap = std::map<std::string, std::string>;

// Splits "scheme://host[:port][/path][?query][#fragment]" or "//host..." (read up to its first
// 0 byte, leading blanks skipped). Each output may be null; they are written only on success.
// The port is 1..65535 when given, else 443 for "https", 80 for "http", 0 otherwise. The path
// loses its trailing '/'s and is "/" when that leaves nothing. False, writing nothing, when the
// URL has no "//" after a non-empty scheme, is a bare "//", or has a bad port.
bool splitUrl(const std::string& url, std::string* scheme = nullptr, std::string* host = nullptr,
              std::uint16_t* port = nullptr, std::string* path = nullptr,
              std::string* query = nullptr);

// Letters, digits and "-._~" are kept; every other byte becomes "%" and two upper-case hex
// digits.
std::string urlEncode(const std::string& text);
// The same into out; always true.
bool urlEncode(const std::string& text, std::string& out);

// "+" becomes a blank and "%" with two hex digits (either case) that byte (0 included). False,
// with out untouched, for a "%" without two hex digits after it.
bool urlDecode(const std::string& text, std::string& out);

// Splits at every "&" (empty segments too) and each segment at its first "=" (none: empty
// value). Names stay as they are; values are percent-decoded, a value that does not decode is
// kept as it is with a warning. False, leaving params alone, for an empty text.
bool parseQueryString(const std::string& text, ParameterMap& params);

// Parses a POST body of the given MIME type (see util/body_parsers.h) and copies each field's
// value into params. Values of a type exactly "application/x-www-form-urlencoded" are
// percent-decoded first (kept raw, with a warning, when they do not decode). The parser's
// verdict; on false params is unchanged.
bool parsePostBody(const std::string& body, const std::string& mimeType, ParameterMap& params);

// The text after the first "://", or the whole URL when it has none.
void urlStripScheme(const std::string& url, std::string& out);

// Performs one request with a fresh client (util/http_client/curl/curl_client.h): its own
// handle and CA bundle look-up, the default limits. Blocks; nothing when the transfer failed.
std::optional<HttpResponse> submitHttpRequest(const HttpRequest& request);

}  // namespace tarvo
