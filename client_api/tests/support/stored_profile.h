// Test helper: writes a user profile and trusted roots into a data directory in the form the
// certificate file cache and store read: "users/<base>.crt" and "users/<base>.key" (the key as
// encrypted PKCS#8 under the password, plain without one, owner-only) and "roots/<name>.crt".
#pragma once

#include <memory>
#include <string>

namespace tarvo {
class Certificate;
}

namespace tarvo::test {

// Stores the certificate (which must hold its private key) as the profile of its id; returns
// that id (the e-mail for an issued certificate).
std::string storeProfile(const std::string& dataDir, const Certificate& certificate,
                         const std::string& password);
// Stores the certificate as the trusted root "<name>.crt".
void storeRoot(const std::string& dataDir, const Certificate& certificate,
               const std::string& name = "root");

}  // namespace tarvo::test
