#include "util/log_masking.h"

#include <cctype>
#include <cstring>

namespace tarvo {

namespace {

// The names whose values are secrets; none is a prefix of another.
const char* const kSecretNames[] = {"password", "session_key", "token", "jwt"};

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A query value ends at "&", "#", a quote, "<" or a blank.
bool endsValue(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || isBlank(c);
}

bool sameText(const std::string& text, size_t pos, const char* word, bool ignoreCase) {
  const size_t length = std::strlen(word);
  if (pos > text.size() || text.size() - pos < length) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[pos + i];
    if (ignoreCase ? std::tolower(static_cast<unsigned char>(c)) !=
                         std::tolower(static_cast<unsigned char>(word[i]))
                   : c != word[i]) {
      return false;
    }
  }
  return true;
}

// The length of the secret name at pos, 0 when none starts there.
size_t secretNameAt(const std::string& text, size_t pos, bool ignoreCase) {
  for (const char* name : kSecretNames) {
    if (sameText(text, pos, name, ignoreCase)) return std::strlen(name);
  }
  return 0;
}

// name=value after the start, "?", "&", ";" or a blank.
std::string maskQueryFields(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const bool boundary = i == 0 || text[i - 1] == '?' || text[i - 1] == '&' ||
                          text[i - 1] == ';' || isBlank(text[i - 1]);
    const size_t name = boundary ? secretNameAt(text, i, false) : 0;
    if (name == 0 || i + name >= text.size() || text[i + name] != '=') {
      out += text[i++];
      continue;
    }
    out.append(text, i, name + 1);
    out += "***";
    i += name + 1;
    while (i < text.size() && !endsValue(text[i])) ++i;
  }
  return out;
}

// The same field percent-encoded inside another URL's field: %3F or %26, name, %3D; the value
// also ends at the next %26.
std::string maskEncodedQueryFields(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t name = 0;
    if (sameText(text, i, "%3F", true) || sameText(text, i, "%26", true))
      name = secretNameAt(text, i + 3, true);
    if (name == 0 || !sameText(text, i + 3 + name, "%3D", true)) {
      out += text[i++];
      continue;
    }
    const size_t prefix = 3 + name + 3;
    out.append(text, i, prefix);
    out += "***";
    i += prefix;
    while (i < text.size() && !endsValue(text[i]) && !sameText(text, i, "%26", true)) ++i;
  }
  return out;
}

// The end of the JSON member "name" : "value" that starts at pos (after the value's closing
// quote), 0 when none does; *valueStart is where the value's text begins. *stop is set where a
// scan that fails gave up, so the caller never scans the same text twice.
size_t jsonMemberAt(const std::string& text, size_t pos, size_t* valueStart, size_t* stop) {
  *stop = pos;
  if (text[pos] != '"') return 0;
  const size_t name = secretNameAt(text, pos + 1, false);
  if (name == 0) return 0;
  size_t i = pos + 1 + name;
  if (i >= text.size() || text[i] != '"') return 0;
  ++i;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return 0;
  ++i;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i >= text.size() || text[i] != '"') return 0;
  *valueStart = ++i;
  while (i < text.size()) {
    if (text[i] == '"') return i + 1;
    if (text[i] == '\\') {
      // An escape takes any character but a line end.
      if (i + 1 >= text.size() || text[i + 1] == '\n' || text[i + 1] == '\r') break;
      i += 2;
      continue;
    }
    ++i;
  }
  *stop = i;
  return 0;
}

std::string maskJsonMembers(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t valueStart = 0;
    size_t stop = i;
    const size_t end = jsonMemberAt(text, i, &valueStart, &stop);
    if (end != 0) {
      out.append(text, i, valueStart - i);
      out += "***\"";
      i = end;
      continue;
    }
    // A member whose value never closed: nothing up to where its scan stopped can close one.
    const size_t next = stop > i ? stop : i + 1;
    out.append(text, i, next - i);
    i = next;
  }
  return out;
}

}  // namespace

std::string maskSecrets(const std::string& text) {
  if (text.find("password") == std::string::npos && text.find("session_key") == std::string::npos &&
      text.find("token") == std::string::npos && text.find("jwt") == std::string::npos) {
    return text;
  }
  return maskJsonMembers(maskEncodedQueryFields(maskQueryFields(text)));
}

}  // namespace tarvo
