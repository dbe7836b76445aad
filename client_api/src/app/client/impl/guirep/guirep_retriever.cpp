/*
 * Gets a zip from a local path or over HTTP, unpacks it and then asks the descriptor whether a
 * usable installation exists. `retrieve` collects all names and creates the install folder before
 * it touches any zip, because the downloaded file is written under a temporary name next to the
 * stored one. Both sources end in `unpackBundle`, which compares the zip's MD5 with a small cache
 * file and skips the work on a match. File times link separate calls: the stored zip's time
 * decides whether a local file is newer.
 */
#include "app/client/impl/guirep/guirep_retriever.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include <openssl/evp.h>
#include <boost/filesystem/operations.hpp>

#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/unzip/unzip_wrapper.h"
#include "util/util.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

namespace fs = boost::filesystem;

constexpr std::size_t kMd5ReadSize = 1024;
// A checksum cache holds 32 hex digits; anything much longer is not ours.
constexpr std::size_t kMaxChecksumFileSize = 4096;

// An error while looking, such as a folder that may not be searched, counts as absent; the
// error_code overload keeps it from throwing.
bool pathExists(const std::string& path) {
  boost::system::error_code error;
  return fs::exists(path, error) && !error;
}

// The file name part of a path (after its last '/').
std::string fileNameOf(const std::string& path) {
  // "/tmp/skin.zip" gives "skin.zip"; a name without '/' is returned whole.
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes `path` when it exists. False, with `error` set, when the removal failed.
bool removeIfThere(const std::string& path, boost::system::error_code& error) {
  error.clear();
  // The return value is ignored because it is also false for a missing file, which is fine here;
  // only `error` tells a real failure.
  fs::remove(path, error);
  return !error;
}

// A limit of 0 or less would refuse every member: it stands for the built-in limit.
std::uint64_t unzipLimit() {
  const int configured = Configuration::bundleUnzipLimit();
  return configured > 0 ? static_cast<std::uint64_t>(configured) : kDefaultUnzipByteLimit;
}

}  // namespace

GuiRepRetrieverImpl::GuiRepRetrieverImpl(HttpSubmitter submit) : submit_(std::move(submit)) {}

bool GuiRepRetrieverImpl::retrieve(const std::shared_ptr<BundleDescriptor>& descriptor,
                                   const std::string& baseDir, int& status, std::string& errorText,
                                   bool& downloaded) {
  // Set first so that each early return below already carries a failure status. Those returns
  // leave `errorText` alone unless `unpackBundle` filled it.
  status = GUIREP_INSTALL_FAILED;
  downloaded = false;

  std::string url;
  if (!descriptor->getDownloadUrl(url)) {
    TLOG(trace) << "Create gui-rep-url failed";
    return false;
  }
  std::string localFile;
  bool hasLocalFile = false;
  if (descriptor->hasUrlOverride()) {
    if (url.compare(0, 7, "file://") == 0) {
      localFile = url.substr(7);
      hasLocalFile = true;
    } else {
      // The name itself is not used later. A descriptor with a web override that cannot tell its
      // host is refused here, before any folder or file is created.
      std::string host;
      if (!descriptor->getHost(host)) {
        TLOG(warn) << "Could not get download host";
        return false;
      }
    }
  }
  std::string zip;
  if (!descriptor->getBundleFilePath(baseDir, zip)) {
    TLOG(trace) << "Could not get bundle filename";
    return false;
  }
  // Read before anything can replace the zip; 0 stands for no stored zip.
  const std::int64_t zipTime = lastWriteTime(zip);
  std::string installDir;
  if (!descriptor->getInstallDir(baseDir, installDir)) {
    TLOG(trace) << "Could not get bundle sub dir";
    return false;
  }
  // Needed before the download as well: descriptors may keep the zip inside this folder, and the
  // temporary file is created beside the zip.
  if (!CommonEnvironment::createDirectory(installDir)) {
    TLOG(trace) << "Ensure dir exists failed";
    return false;
  }

  bool download = true;
  if (hasLocalFile) {
    if (pathExists(localFile)) {
      // The local file wins when there is no stored zip or when it is strictly newer. Local 200
      // against stored 100 unpacks the local file; 100 against 100 unpacks the stored zip. The
      // local file is read in place and not copied over the stored one.
      const std::string source =
          zipTime == 0 || lastWriteTime(localFile) > zipTime ? localFile : zip;
      if (!unpackBundle(source, installDir, status, errorText)) {
        TLOG(trace) << "Could not unzip " << source << " to " << installDir;
        return false;
      }
      // `downloaded` stays false on this path, but the installed check at the end still applies.
      download = false;
    } else {
      TLOG(warn) << "Local File not found " << quotedPath(localFile);
      // From here `url` is the default one, so the download, the log lines and a final `errorText`
      // all refer to it and no longer to the local file.
      if (!descriptor->getDefaultDownloadUrl(url)) {
        TLOG(error) << "Could not create download url " << url;
        return false;
      }
      TLOG(info) << "Trying default html device driver from " << url;
    }
  }

  if (download) {
    boost::system::error_code error;
    // Left behind by an older version of the library, which downloaded into one shared file.
    const std::string staleTemporary = zip + ".tmp";
    std::string temporary = staleTemporary;
    // Captures by reference, so the message names whichever temporary file is current: the shared
    // one at first, this retrieval's own after mkstemp.
    auto fileSystemFailure = [&]() {
      TLOG(error) << "An error occurred when renaming " << temporary << " to " << zip
                  << " (or deleting either): " << error.message();
      return false;
    };
    if (!removeIfThere(staleTemporary, error)) return fileSystemFailure();

    // A file of this retrieval alone: two retrievals of one bundle never write one file.
    std::vector<char> name(zip.begin(), zip.end());
    // mkstemp needs six trailing X's in a writable, null-terminated buffer and overwrites them
    // with the name it chose, hence the vector. The file sits in the zip's folder, so the later
    // rename stays within one directory.
    const std::string suffix = ".tmp.XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
      // Taken at once, before another call can change errno.
      error.assign(errno, boost::system::system_category());
      return fileSystemFailure();
    }
    ::close(fd);
    // mkstemp has already created the file, which reserves the name; the stream opens it again by
    // that name.
    temporary = name.data();

    auto body = std::make_shared<std::ofstream>(temporary, std::ios::binary | std::ios::trunc);
    HttpRequest request("GET", url);
    request.outputStream = body;
    request.followRedirects = false;
    TLOG(trace) << "Retrieving HTML dd " << url << " to " << temporary
                << ", localModifiedTime=" << zipTime;
    const std::optional<HttpResponse> response = submit_(request);
    // Closing flushes the last buffered bytes, and a full disk may show only then, so the stream
    // is tested after the close and not before.
    body->close();
    const bool bodyWritten = !body->fail();
    request.outputStream.reset();
    body.reset();

    // A missing answer, another status or an incomplete write all just drop the temporary file and
    // go on to the installed check. Only a failure to remove that file ends the retrieval here.
    if (!response || response->status != 200 || !bodyWritten) {
      TLOG(trace) << "Download failed or local file uptodate, removing temporary file "
                  << temporary;
      if (!removeIfThere(temporary, error)) return fileSystemFailure();
    } else {
      // One rename replaces the stored zip, so a retrieval beside this one never finds it
      // missing. When it fails, the stored zip goes too, as if deleted before the rename: the
      // older bundle is not unpacked in place of the one just downloaded.
      if (::rename(temporary.c_str(), zip.c_str()) != 0) {
        TLOG(warn) << "Could not rename " << temporary << " to " << zip << ": "
                   << std::strerror(errno);
        if (!removeIfThere(temporary, error)) return fileSystemFailure();
        if (!removeIfThere(zip, error)) return fileSystemFailure();
      }
      // Gives the zip the server's time, so that a later local file is compared with the age of
      // the content and not with the moment of download. Without a time in the answer the zip
      // keeps the one it got when written. With a server time of 1000 and an old zip of 400 the
      // log says 600 seconds.
      if (response->modificationTime && *response->modificationTime >= 0) {
        const std::int64_t fileTime = *response->modificationTime;
        setLastWriteTime(zip, fileTime);
        TLOG(trace) << "Update html dd timestamp to " << fileTime << ", local file was "
                    << (fileTime - zipTime) << " seconds older";
      }
      if (!unpackBundle(zip, installDir, status, errorText)) {
        // A zip that cannot be unpacked must not stay: later calls would find it as the stored zip
        // and use it as their last resort.
        removeIfThere(zip, error);
        TLOG(trace) << "Could not unzip (downloaded) " << zip << " to " << installDir;
        return false;
      }
      downloaded = true;
    }
  }

  // Asked after each route that has not returned yet, including a failed download, where an
  // earlier installation is enough for success.
  if (descriptor->isInstalled(baseDir)) return true;
  if (pathExists(zip)) {
    TLOG(trace) << "No bundle downloaded and nothing installed, installing locally available "
                   "bundle";
    downloaded = true;
    return unpackBundle(zip, installDir, status, errorText);
  }
  // Replaces the general failure set at the start, so callers can tell that there was no zip at
  // all from a zip that did not unpack.
  status = GUIREP_DOWNLOAD_FAIL;
  errorText = url;
  TLOG(error) << "Retrieval of GUI repository from " << url << " failed (no " << zip
              << ") ec=" << status;
  return false;
}

bool GuiRepRetrieverImpl::unpackBundle(const std::string& zipPath, const std::string& installDir,
                                       int& status, std::string& errorText) {
  // The name follows the zip, so "skin.zip" and a local "blue.zip" unpacked into one folder keep
  // separate caches, "skin.zip.md5" and "blue.zip.md5".
  const std::string cache = installDir + "/" + fileNameOf(zipPath) + ".md5";
  std::string cached;
  std::string digest;
  if (readChecksumCache(cache, cached)) {
    // Only the zip is compared; the unpacked files are not looked at. `status` keeps the caller's
    // value on this return. When the sums differ, `digest` stays filled and is used again for the
    // new cache.
    if (md5OfFile(zipPath, digest) && digest == cached) {
      TLOG(trace) << "Bundle zip file " << zipPath
                  << " is not different than already installed bundle (md5=" << digest << ")";
      return true;
    }
  }
  // Serves the log alone: a failed stat here does not stop the unpacking.
  if (TLOG_ENABLED(info)) {
    struct stat info;
    if (::stat(zipPath.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      TLOG(info) << "Unzipping GUI bundle " << zipPath << " of size " << info.st_size << " into "
                 << installDir;
    } else {
      TLOG(error) << "exception while trying to get filesize of " << zipPath
                  << " Maybe the file is a folder?";
    }
  }
  const std::string prefix =
      "Could not unpack bundle file " + zipPath + " into directory " + installDir + ": ";
  status = GUIREP_INSTALL_FAILED;

  boost::system::error_code error;
  if (!fs::exists(installDir, error)) {
    fs::create_directories(installDir, error);
    if (error) {
      TLOG(warn) << error.message();
      errorText = prefix + "Creating directories " + installDir + " failed.";
      return false;
    }
  }
  if (!pathExists(zipPath)) {
    errorText = prefix + "bundle file " + zipPath + " does not exist";
    TLOG(error) << errorText;
    return false;
  }
  // The path may exist and still be a plain file, which the creation step above lets through.
  if (!fs::is_directory(installDir, error)) {
    errorText = prefix + "directory " + installDir + " does not exist";
    TLOG(error) << errorText;
    return false;
  }
  if (!unzipFile(zipPath, installDir, unzipLimit())) {
    errorText = prefix + "please close all applications using this directory and try again";
    TLOG(error) << errorText;
    return false;
  }
  // The files are unpacked by now, so a failing MD5 does not turn the result into a failure; only
  // the cache is left unwritten. The cache comes last so that a failed unpacking is not recorded
  // as done.
  if (digest.empty() && !md5OfFile(zipPath, digest)) return true;
  writeChecksumCache(cache, digest);
  return true;
}

// `hex` is changed only on success, which lets `unpackBundle` take an empty digest as not computed
// yet.
bool GuiRepRetrieverImpl::md5OfFile(const std::string& path, std::string& hex) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    TLOG(warn) << "Could not open file " << path << " for md5 sum";
    return false;
  }
  TLOG(trace) << "Invoking openssl::md5 on file " << path << " of size " << info.st_size;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    TLOG(warn) << "Could not open file " << path;
    return false;
  }
  // Reads of 1024 bytes from a larger stdio buffer: few system calls.
  std::vector<char> streamBuffer(64 * 1024);
  // Must precede the first read, and the buffer must outlive the file: fclose runs before the
  // vector goes out of scope.
  std::setvbuf(file, streamBuffer.data(), _IOFBF, streamBuffer.size());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
  unsigned char chunk[kMd5ReadSize];
  while (ok) {
    const std::size_t n = std::fread(chunk, 1, sizeof(chunk), file);
    if (n > 0) ok = EVP_DigestUpdate(context, chunk, n) == 1;
    // A short read means the end or an error; ferror below tells which. A file of 2500 bytes is
    // read as 1024, 1024 and 452; one of 2048 needs a third read that returns 0.
    if (n < sizeof(chunk)) break;
  }
  ok = ok && std::ferror(file) == 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &digestLength) == 1;
  // Reached on failure too, so context and file are released on one path; freeing a null context
  // does nothing.
  EVP_MD_CTX_free(context);
  std::fclose(file);
  if (!ok) {
    TLOG(warn) << "Could not read file " << path << " for md5 sum";
    return false;
  }
  static const char kDigits[] = "0123456789abcdef";
  hex.clear();
  for (unsigned int i = 0; i < digestLength; ++i) {
    // High half first: the byte 0x3f becomes "3f", and MD5's 16 bytes become 32 digits.
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0f];
  }
  TLOG(trace) << "MD5 of " << path << ": " << hex;
  return true;
}

bool GuiRepRetrieverImpl::readChecksumCache(const std::string& path, std::string& checksum) {
  if (!pathExists(path)) return false;
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    // One byte more than the limit, so a file that is too long shows itself by filling the buffer:
    // 4097 bytes read means refuse, 4096 is still accepted.
    std::vector<char> buffer(kMaxChecksumFileSize + 1);
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    text.assign(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // A file shorter than the buffer sets both the fail and the end-of-file state, which is the
  // normal case. Failure without end-of-file means that opening or reading went wrong.
  if (!in && !in.eof()) {
    TLOG(warn) << "Could not read checksum cache file " << path;
    return false;
  }
  if (text.size() > kMaxChecksumFileSize) {
    TLOG(warn) << "Could not read checksum cache file " << path;
    return false;
  }
  checksum = trimChars(text, " \t\r\n");
  TLOG(trace) << "Got checksum from file " << path << ": " << checksum;
  return true;
}

void GuiRepRetrieverImpl::writeChecksumCache(const std::string& path, const std::string& checksum) {
  // Streams need not set errno, so it is cleared first; a value other than 0 afterwards is taken
  // as the reason, else the general text is logged.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << checksum;
  // Closed by hand because the destructor would hide a failed flush.
  if (out) out.close();
  if (!out) {
    TLOG(warn) << "Could not write checksum file " << path << ": "
               << (errno != 0 ? std::strerror(errno) : "write failed");
  }
}

std::int64_t GuiRepRetrieverImpl::lastWriteTime(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return static_cast<std::int64_t>(info.st_mtim.tv_sec);
  // ENOTDIR means that a parent in the path is a plain file. Both cases are simply a missing file
  // and are not logged.
  if (errno == ENOENT || errno == ENOTDIR) return 0;
  // Saved because logging may change errno before the message is complete.
  const int number = errno;
  TLOG(error) << "Could not get last write time for " << path << ": " << number << ", "
              << std::strerror(number);
  return 0;
}

bool GuiRepRetrieverImpl::setLastWriteTime(const std::string& path, std::int64_t seconds) {
  struct timespec times[2];
  // The first entry is the access time, the second the modification time; whole seconds match what
  // `lastWriteTime` reads back.
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

GuiRepRetriever::GuiRepRetriever() : GuiRepRetriever(HttpSubmitter(submitHttpRequest)) {}

GuiRepRetriever::GuiRepRetriever(HttpSubmitter submit)
    : impl_(std::make_unique<GuiRepRetrieverImpl>(std::move(submit))) {}

GuiRepRetriever::~GuiRepRetriever() = default;

bool GuiRepRetriever::retrieve(const std::shared_ptr<BundleDescriptor>& descriptor,
                               const std::string& baseDir, int& status, std::string& errorText,
                               bool& downloaded) {
  return impl_->retrieve(descriptor, baseDir, status, errorText, downloaded);
}

}  // namespace tarvo
