/*
 * Holds the compiled-in certificates and keys as strings and writes them out as files when asked.
 * The install functions take a directory or look up the user data directory first, and their
 * writes end in writeResource, which makes the folders, writes the pieces and reports the outcome.
 */
#include "base/static_resources.h"

#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "base/static_resources_data.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

// These strings are filled during dynamic initialisation, unlike the constant arrays they copy, so
// a static initialiser in another source file must not rely on them.
const std::string caCertificate = resource_data::caCertificate;
const std::string ca2016Certificate = resource_data::ca2016Certificate;
const std::string guestCertificate = resource_data::guestCertificate;
const std::string guestKey = resource_data::guestKey;
const std::string guest2016Certificate = resource_data::guest2016Certificate;
const std::string guest2016Key = resource_data::guest2016Key;
// The two pointers form a half-open range, so caBundleSize must equal the number of texts in the
// array.
const std::vector<std::string> caBundle(resource_data::caBundle,
                                        resource_data::caBundle + resource_data::caBundleSize);

const char* const certificateFolderNames[3] = {"users", "devices", "roots"};

namespace {

bool userDataDir(std::string& dir) {
  return CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName());
}

// Private keys are readable by their owner only, as the certificate cache keeps its own.
bool isKeyFile(const std::string& relativePath) {
  const std::string suffix = ".key";
  // The size test comes first because the subtraction would wrap round for a shorter path. For
  // "users/guest.key" the last 4 of 15 characters are compared, from offset 11.
  return relativePath.size() >= suffix.size() &&
         relativePath.compare(relativePath.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool StaticResources::writeResource(const std::string& dir, const std::string& relativePath,
                                    const std::vector<std::string>& pieces) {
  const boost::filesystem::path path = boost::filesystem::path(dir) / relativePath;
  boost::system::error_code ec;
  boost::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    TLOG(error) << "Error creating directory for static resource '" << relativePath << "' in "
                << dir;
    return false;
  }
  // Truncation discards an existing file's content at once, so a later write failure does not
  // bring it back.
  std::ofstream out(path.string(), std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    TLOG(error) << "Error writing static resource '" << relativePath << "' to " << dir;
    return false;
  }
  // Placed after the open, which creates the file, and before the first piece, so that no key text
  // is written ahead of the mode change.
  if (isKeyFile(relativePath)) CommonEnvironment::instance()->setPrivateAccessMode(path.string());
  // Pieces are joined without separators, so each must carry its own line feeds.
  for (const std::string& piece : pieces) out << piece;
  out << '\n';
  // Stream errors stick, so one test after the close covers all the writes above.
  out.flush();
  out.close();
  // A full disk or a failed close is no success: the file may be cut short.
  if (out.fail()) {
    TLOG(error) << "Error writing static resource '" << relativePath << "' to " << dir;
    return false;
  }
  TLOG(info) << "Successfully installed '" << relativePath << "' to " << dir;
  return true;
}

bool StaticResources::writeResourceText(const std::string& dir, const std::string& relativePath,
                                        const std::string& text) {
  return writeResource(dir, relativePath, std::vector<std::string>{text});
}

bool StaticResources::installDefault(const std::string& dir) {
  TLOG(trace) << "Installing resources to " << dir;
  return writeResourceText(dir, "roots/ca.crt", caCertificate) &&
         writeResourceText(dir, "roots/ca-2016.crt", ca2016Certificate) &&
         writeResource(dir, "roots/cacert.pem", caBundle) &&
         writeResourceText(dir, "users/guest.crt", guestCertificate) &&
         writeResourceText(dir, "users/guest.key", guestKey) &&
         writeResourceText(dir, "users/guest-2016.crt", guest2016Certificate) &&
         writeResourceText(dir, "users/guest-2016.key", guest2016Key);
}

bool StaticResources::installDefaultToUserDataDir() {
  std::string dir;
  if (!userDataDir(dir)) return false;
  return installDefault(dir);
}

bool StaticResources::installCaBundle() {
  std::string dir;
  if (!userDataDir(dir)) return false;
  TLOG(trace) << "Installing curl certificates to " << dir;
  return writeResource(dir, "roots/cacert.pem", caBundle);
}

}  // namespace tarvo
