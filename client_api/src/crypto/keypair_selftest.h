// The check that a certificate's private key belongs to its public key and works with the
// protocol's RSA operations (1024-bit keys, PKCS#1 v1.5 padding): a signature made with the
// private key is recovered with the public key, and data encrypted with the public key is
// decrypted with the private key. Thread-safe; leaves no state behind.
#pragma once

#include <memory>

namespace tarvo {

class Certificate;

// True when both round trips give back the 116 test bytes 0, 1, ..., 115. False (logged) for
// a null certificate, one without a private key or RSA public key, a key of another size, or a
// key pair that does not match.
bool keyPairSelfTest(const std::shared_ptr<Certificate>& certificate);

}  // namespace tarvo
