// RSA key generation for new user certificates (1024-bit keys, exponent 65537, as peers expect).
#pragma once

#include "crypto/openssl_ptr.h"

namespace tarvo {

// A new RSA key pair of `bits` bits with public exponent 65537, or null (logged) when the
// random generator is not seeded or generation fails.
EvpPkeyPtr createRsaKey(int bits);

// The same key as a key-pair object ready for certificate use; logs "Created new RSA key".
EvpPkeyPtr createRsaPkey(int bits);

}  // namespace tarvo
