// The built-in certificate data, generated at build time from client_api/resources and the
// system's CA bundle. Constant-initialised: usable at any time.
#pragma once

#include <cstddef>

namespace tarvo::resource_data {

extern const char caCertificate[];
extern const char ca2016Certificate[];
extern const char guestCertificate[];
extern const char guestKey[];
extern const char guest2016Certificate[];
extern const char guest2016Key[];
// Header comment, then one text per certificate.
extern const char* const caBundle[];
extern const std::size_t caBundleSize;

}  // namespace tarvo::resource_data
