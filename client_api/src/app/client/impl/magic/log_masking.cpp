#include "app/client/impl/magic/log_masking.h"

#include <regex>

namespace tarvo {

namespace {

// The names whose values are secrets.
#define TARVO_SECRET_NAMES "(?:password|session_key|token|jwt)"

const std::regex& queryField() {
  // name=value after the start, "?", "&", ";" or a blank; the value ends at "&", "#", a quote,
  // "<" or a blank.
  static const std::regex pattern("(^|[?&;\\s])(" TARVO_SECRET_NAMES "=)[^&#\"'<\\s]*");
  return pattern;
}

const std::regex& encodedQueryField() {
  // The same percent-encoded inside another URL's field: %3F or %26, name, %3D.
  static const std::regex pattern("((?:%3F|%26)" TARVO_SECRET_NAMES "%3D)(?:(?!%26)[^&#\"'<\\s])*",
                                  std::regex::icase);
  return pattern;
}

const std::regex& jsonMember() {
  static const std::regex pattern("(\"" TARVO_SECRET_NAMES "\"\\s*:\\s*\")(?:[^\"\\\\]|\\\\.)*\"");
  return pattern;
}

#undef TARVO_SECRET_NAMES

}  // namespace

std::string maskSecrets(const std::string& text) {
  if (text.find("password") == std::string::npos && text.find("session_key") == std::string::npos &&
      text.find("token") == std::string::npos && text.find("jwt") == std::string::npos) {
    return text;
  }
  std::string masked = std::regex_replace(text, queryField(), "$1$2***");
  masked = std::regex_replace(masked, encodedQueryField(), "$1***");
  return std::regex_replace(masked, jsonMember(), "$1***\"");
}

}  // namespace tarvo
