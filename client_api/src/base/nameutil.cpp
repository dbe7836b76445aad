/*
 * Works on names byte by byte, without locale or shared state. Escaping is layered:
 * escapeFileNameInPath splits off the last component, escapeFileName encodes it, and
 * namesReservedDevice decides whether its first character must be encoded too.
 */
#include "base/nameutil.h"

#include <cstring>

namespace tarvo {

// The result points into the caller's storage, and path must not be null; "a/b/" gives an empty
// text.
const char* fileBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

std::string toLowerCopy(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpperCopy(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// True when the part of `text` before its first '.' names a reserved device.
bool namesReservedDevice(const std::string& text) {
  const std::string stem = text.substr(0, text.find('.'));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // COM1 matches; COM0 and COM10 do not.
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::string escapeFileName(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  const bool reserved = !text.empty() && namesReservedDevice(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool last = i + 1 == text.size();
    // The signed cast makes bytes from 0x80 up negative, so one comparison catches them together
    // with the control bytes, zero included.
    const bool escape = static_cast<signed char>(c) <= 31 || c == '%' ||
                        std::strchr("/\\:\"<>|?*", c) != nullptr ||
                        ((c == '.' || c == ' ') && last) || (i == 0 && reserved);
    if (!escape) {
      out.push_back(c);
      continue;
    }
    // Unsigned, so that the shift gives a table index of 0 to 15: byte 0xE9 becomes %E9.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

std::string escapeFileNameInPath(const std::string& path) {
  const std::size_t sep = path.find_last_of("\\/:");
  // Without a separator the whole text is the file name.
  if (sep == std::string::npos) return escapeFileName(path);
  return path.substr(0, sep + 1) + escapeFileName(path.substr(sep + 1));
}

}  // namespace tarvo
