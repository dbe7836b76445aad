/*
 * Picks a parser by the content type and stores what it finds as fields. The content type, the
 * simple bodies and the part headers all go through parseKeyValueList, which rests on
 * splitByString. A multipart body is cut at its boundary, trimmed by cleanMultipartParts and read
 * piece by piece by parseMultipartPart. Fields are added with emplace, so an entry already in the
 * result stays.
 */
#include "util/body_parsers.h"

namespace tarvo {

namespace {

using Params = std::map<std::string, std::string>;
using BodyParser = bool (*)(const std::string&, const Params&, FormFields&);

// The local static is built on the first call, and C++ makes that initialization thread-safe.
const std::map<std::string, BodyParser>& bodyParserTable() {
  static const std::map<std::string, BodyParser> table = {
      {"multipart/form-data", &parseMultipartBody},
      {"application/x-www-form-urlencoded", &parseUrlEncodedBody},
      {"text/plain", &parseTextPlainBody},
  };
  return table;
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool endsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::char_traits<char>::length(suffix);
  // Without the size test, size() - n would wrap around for a text shorter than the suffix.
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Strips every quote at either end, not just one pair; a text of quotes only becomes empty.
std::string trimQuotes(const std::string& text) {
  const std::size_t first = text.find_first_not_of('"');
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

void storePairs(const Params& pairs, FormFields& result) {
  for (const auto& [key, value] : pairs) result.emplace(key, FormValue{value, {}});
}

}  // namespace

std::vector<std::string> splitByString(const std::string& text, const std::string& separator,
                                       bool keepEmpty) {
  std::vector<std::string> pieces;
  if (separator.empty()) {
    if (keepEmpty || !text.empty()) pieces.push_back(text);
    return pieces;
  }
  // With separator "&", "a&&b" gives "a", "" and "b", the middle one only with keepEmpty. What
  // follows the last separator is a piece too, so with keepEmpty the result has at least one
  // piece.
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = text.find(separator, start);
    std::string piece =
        text.substr(start, found == std::string::npos ? std::string::npos : found - start);
    if (keepEmpty || !piece.empty()) pieces.push_back(std::move(piece));
    if (found == std::string::npos) break;
    start = found + separator.size();
  }
  return pieces;
}

Params parseKeyValueList(const std::string& text, const std::string& pairSeparator,
                         const std::string& keyValueSeparator) {
  Params result;
  for (const std::string& piece : splitByString(text, pairSeparator, false)) {
    // keepEmpty guarantees parts[0], even for a piece such as "=x", whose key is empty.
    std::vector<std::string> parts = splitByString(piece, keyValueSeparator, true);
    std::string value = parts.size() >= 2 ? std::move(parts[1]) : std::string();
    result.emplace(std::move(parts[0]), std::move(value));
  }
  return result;
}

bool parseFormBody(const std::string& body, const std::string& contentType, FormFields& result) {
  // The prefix makes the bare type a pair like its parameters: "multipart/form-data; boundary=x"
  // gives content-type with multipart/form-data and boundary with x.
  const Params params = parseKeyValueList("content-type=" + contentType, "; ", "=");
  const auto type = params.find("content-type");
  const auto& table = bodyParserTable();
  const auto parser = table.find(type == params.end() ? std::string() : type->second);
  if (parser == table.end()) return false;
  return parser->second(body, params, result);
}

bool parseTextPlainBody(const std::string& body, const Params& /*params*/, FormFields& result) {
  storePairs(parseKeyValueList(body, "\r\n", "="), result);
  return true;
}

bool parseUrlEncodedBody(const std::string& body, const Params& /*params*/, FormFields& result) {
  storePairs(parseKeyValueList(body, "&", "="), result);
  return true;
}

bool parseMultipartBody(const std::string& body, const Params& params, FormFields& result) {
  const auto boundary = params.find("boundary");
  if (boundary == params.end()) return false;
  const std::vector<std::string> pieces =
      cleanMultipartParts(splitByString(body, "--" + boundary->second, false));
  for (const std::string& piece : pieces) parseMultipartPart(piece, result);
  return true;
}

std::vector<std::string> cleanMultipartParts(const std::vector<std::string>& pieces) {
  std::vector<std::string> cleaned;
  for (const std::string& piece : pieces) {
    if (startsWith(piece, "--\r\n")) continue;
    std::size_t first = 0;
    std::size_t last = piece.size();
    if (startsWith(piece, "\r\n")) first = 2;
    // In a piece of just CR LF the first trim has already taken both characters; the length test
    // keeps last from falling below first.
    if (last - first >= 2 && endsWith(piece, "\r\n")) last -= 2;
    cleaned.push_back(piece.substr(first, last - first));
  }
  return cleaned;
}

void parseMultipartPart(const std::string& piece, FormFields& result) {
  std::string headerText;
  std::string value;
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t lineEnd = piece.find('\n', pos);
    std::string line =
        piece.substr(pos, lineEnd == std::string::npos ? std::string::npos : lineEnd - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      // The empty line ends the headers, and everything after it is the value, line breaks
      // included. Without an empty line the value stays empty.
      if (lineEnd != std::string::npos) value = piece.substr(lineEnd + 1);
      break;
    }
    headerText += line;
    headerText += '\n';
    if (lineEnd == std::string::npos) break;
    pos = lineEnd + 1;
  }

  Params headers = parseKeyValueList(headerText, "\n", ": ");
  const auto disposition = headers.find("Content-Disposition");
  if (disposition != headers.end()) {
    // Built before the erase, which destroys the text it is read from. 'form-data; name="a"'
    // becomes the entries type and name; insert keeps a header that already has such a key.
    const Params dispositionParams = parseKeyValueList("type=" + disposition->second, "; ", "=");
    headers.erase(disposition);
    for (const auto& entry : dispositionParams) headers.insert(entry);
  }
  for (auto& entry : headers) entry.second = trimQuotes(entry.second);

  const auto name = headers.find("name");
  // Copied, not moved, because the headers keep their own "name" entry.
  std::string fieldName = name == headers.end() ? std::string() : name->second;
  result.emplace(std::move(fieldName), FormValue{std::move(value), std::move(headers)});
}

}  // namespace tarvo
