// Writes a client identity into a data directory as the library's certificate file cache reads
// a user profile: "users/<base>.crt" and "users/<base>.key" (PKCS#8, encrypted under the
// password when there is one, owner-only) and the root it trusts as "roots/root.crt". For
// programs that start the library on a data directory (the world's front end, benchmarks).
#pragma once

#include <string>

namespace tarvo {
class Certificate;
}

namespace tarvo::testing {

// `client` must hold its private key. False when a file could not be written.
bool storeIdentity(const std::string& dataDir, const Certificate& client, const Certificate& root,
                   const std::string& password);

}  // namespace tarvo::testing
