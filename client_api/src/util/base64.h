// Base64 text of a byte block (RFC 4648 alphabet, '=' padding, no line breaks) and the
// library's URL-safe form of it, in which '+', '/' and '=' become '-', '_' and '~'.
#pragma once

#include <cstddef>
#include <string>

namespace tarvo {

std::string base64Encode(const void* bytes, std::size_t count);
std::string base64UrlEncode(const void* bytes, std::size_t count);

}  // namespace tarvo
