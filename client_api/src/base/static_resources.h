// The certificate files a fresh data directory needs, compiled in: the platform's two root
// certificates, a bundle of public CA roots for HTTPS, and two guest profiles (certificate and
// private key each). Written on request only. No lock of its own: callers serialise writers.
#pragma once

#include <string>
#include <vector>

namespace tarvo {

// Each text: a line feed, the PEM block, a line feed.
extern const std::string caCertificate;         // "roots/ca.crt"
extern const std::string ca2016Certificate;     // "roots/ca-2016.crt"
extern const std::string guestCertificate;      // "users/guest.crt"
extern const std::string guestKey;              // "users/guest.key"
extern const std::string guest2016Certificate;  // "users/guest-2016.crt"
extern const std::string guest2016Key;          // "users/guest-2016.key"
// "roots/cacert.pem": a "##" header, then each certificate under its name.
extern const std::vector<std::string> caBundle;

// The folders of the certificate file cache, in this order: "users", "devices", "roots".
extern const char* const certificateFolderNames[3];

class StaticResources {
 public:
  // Writes the seven files below `dir`, stopping at the first failure (earlier files stay).
  static bool installDefault(const std::string& dir);
  // The same into the user data directory.
  static bool installDefaultToUserDataDir();
  // Writes only "roots/cacert.pem" into the user data directory.
  static bool installCaBundle();
  // Writes `dir`/`relativePath` ("/" separates folders, missing folders are made): the pieces
  // and one line feed. Every failure (folder, open, write, close) is logged and gives false.
  static bool writeResource(const std::string& dir, const std::string& relativePath,
                            const std::vector<std::string>& pieces);
  static bool writeResourceText(const std::string& dir, const std::string& relativePath,
                                const std::string& text);
};

}  // namespace tarvo
