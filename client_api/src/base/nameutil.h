// Small text functions on 8-bit names shared across the library: base names of source paths,
// ASCII case conversion and escaping of arbitrary text into safe file names.
#pragma once

#include <string>

namespace tarvo {

// Pointer into `path` just after its last '/' or '\'; `path` itself when it has neither.
const char* fileBaseName(const char* path);

// Copies with only 'A'..'Z' (resp. 'a'..'z') changed, as the "C" locale does.
std::string toLowerCopy(const std::string& text);
std::string toUpperCopy(const std::string& text);

// Replaces every byte that is unsafe in a file name by '%' and two upper-case hex digits:
// control bytes and bytes >= 0x80, '%', the characters / \ : " < > | ? *, a trailing '.' or
// ' ', and the first character of a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9).
std::string escapeFileName(const std::string& text);

// The path with only its last component (after the last '\', '/' or ':') escaped.
std::string escapeFileNameInPath(const std::string& path);

}  // namespace tarvo
