/*
 * Unpacks a zip archive member by member, with the walk in unzipFile and the work on one member in
 * extractCurrentMember. A member's name is read, checked by refusedMemberName and split into
 * components; openFolderBelow then walks these folder by folder, and the file is opened relative
 * to the resulting descriptor, so no full path string is resolved for writing. The byte budget is
 * passed by reference and shrinks across all members. unzipLock is held for a whole archive, and
 * minizip's cursor in the handle selects the member.
 */
#include "util/unzip/unzip_wrapper.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "util/util.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

// A name must be shorter than this to leave room for its end 0, so 261 bytes pass and 262 are
// refused.
constexpr std::size_t kNameBufferSize = 262;
constexpr unsigned kReadBufferSize = 16384;

std::mutex& unzipLock() {
  static std::mutex lock;
  return lock;
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor to the caller.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; false when close reported an error (a late write error).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The name's components, empty ones (from "a//b" or a trailing '/') left out.
std::vector<std::string> components(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // With "a//b/" the rounds give "a", nothing, "b" and, at start 5 equal to the size, nothing
  // again before the break.
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string::npos ? name.size() : slash;
    if (end > start) parts.push_back(name.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Opens the folder `parts[0..count)` below the folder `dirFd`, making the missing ones. No
// component may be a link: a link planted in the destination cannot lead a write elsewhere.
// -1 with errno set on failure.
int openFolderBelow(int dirFd, const std::vector<std::string>& parts, std::size_t count) {
  // Works on a duplicate, so the caller's descriptor stays open; with count 0 that duplicate of
  // dirFd is the result.
  Fd current(::dup(dirFd));
  if (current.get() < 0) return -1;
  for (std::size_t i = 0; i < count; ++i) {
    // EEXIST also comes for a file or a link of this name; the open below rejects both.
    if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return -1;
    // O_NOFOLLOW covers just the last component of a path, which is why each folder is opened by
    // itself from its parent.
    const int next =
        ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current.reset(next);
  }
  return current.release();
}

// minizip does not open an archive without members: one that is nothing but its end record
// ("PK\5\6", no entries, a comment filling the rest of the file).
bool isEmptyArchive(const std::string& zipPath) {
  Fd fd(::open(zipPath.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char record[22];
  if (fd.get() < 0 || ::read(fd.get(), record, sizeof(record)) != sizeof(record)) return false;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return false;
  const bool signature = record[0] == 'P' && record[1] == 'K' && record[2] == 5 && record[3] == 6;
  bool noEntries = true;
  for (int i = 4; i < 20; ++i) noEntries = noEntries && record[i] == 0;
  // Low byte first: 5 and 0 give a comment of 5 bytes, so the file must be exactly 27 bytes long.
  const unsigned commentLength = record[20] | (record[21] << 8);
  return signature && noEntries && info.st_size == static_cast<off_t>(22 + commentLength);
}

}  // namespace

std::string refusedMemberName(const std::string& name) {
  if (name.empty()) return "empty name";
  // The system calls take C strings and would stop at the 0 byte, opening another name than the
  // one checked.
  if (name.find('\0') != std::string::npos) return "0 byte in name";
  if (name[0] == '/') return "absolute name";
  if (name.find('\\') != std::string::npos) return "backslash in name";
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    return "drive letter in name";
  }
  const std::vector<std::string> parts = components(name);
  if (parts.empty()) return "no name after the folder part";
  // Whole components are compared: "a/../b" is refused, while "..a" and "a..b" pass.
  for (const std::string& part : parts) {
    if (part == "..") return "'..' in name";
    if (part == ".") return "'.' in name";
  }
  return std::string();
}

bool extractCurrentMember(unzFile archive, const std::string& destination, std::uint64_t& budget) {
  unz_file_info64 info;
  char nameBuffer[kNameBufferSize];
  if (unzGetCurrentFileInfo64(archive, &info, nameBuffer, sizeof(nameBuffer), nullptr, 0, nullptr,
                              0) != UNZ_OK ||
      info.size_filename >= sizeof(nameBuffer)) {
    TLOG(error) << "Could not access archive member info, is archive corrupt?";
    return false;
  }
  // Built from the stored length, not up to the first 0 byte, so that refusedMemberName can see
  // one inside.
  const std::string name(nameBuffer, info.size_filename);
  const std::string target = name.empty() ? destination : destination + "/" + name;
  const std::string refusal = refusedMemberName(name);
  if (!refusal.empty()) {
    TLOG(error) << "Refusing zip member " << quotedPath(name) << ": " << refusal;
    return false;
  }
  const std::vector<std::string> parts = components(name);
  // "a/b/" makes both folders a and b; "a/b" makes a and leaves b as the file name. The refusal of
  // empty names above keeps back() valid.
  const bool isDirectory = name.back() == '/';

  Fd destinationFd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (destinationFd.get() < 0) {
    TLOG(warn) << "Cannot open destination " << quotedPath(destination) << ": "
               << std::strerror(errno);
    return false;
  }
  Fd folder(
      openFolderBelow(destinationFd.get(), parts, isDirectory ? parts.size() : parts.size() - 1));
  if (folder.get() < 0) {
    TLOG(warn) << "Cannot create directory for " << quotedPath(target) << ": "
               << std::strerror(errno);
    return false;
  }
  if (isDirectory) return true;

  // The declared size stops an oversized member before its file is created; with a limit of 100
  // and 60 bytes already unpacked, a member declaring 50 exceeds the 40 left.
  if (info.uncompressed_size > budget) {
    TLOG(error) << "Zip member " << quotedPath(name) << " of " << info.uncompressed_size
                << " bytes passes the unpacking limit";
    return false;
  }
  // Once this succeeds, every way out has to close the member again.
  if (unzOpenCurrentFile(archive) != UNZ_OK) {
    TLOG(error) << "Could not open zip file member " << name;
    return false;
  }
  const std::string& fileName = parts.back();
  // A link under the file's own name makes this open fail. An existing file is emptied here, so
  // its old content is gone even when a later step fails.
  Fd out(::openat(folder.get(), fileName.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    TLOG(error) << "Failure when opening output file for zip member " << quotedPath(target) << ": "
                << errno;
    unzCloseCurrentFile(archive);
    return false;
  }
  // From here on a failure removes the member's partial file.
  auto fail = [&]() {
    out.reset();
    ::unlinkat(folder.get(), fileName.c_str(), 0);
    return false;
  };

  char buffer[kReadBufferSize];
  for (;;) {
    const int read = unzReadCurrentFile(archive, buffer, sizeof(buffer));
    if (read < 0) {
      TLOG(error) << "An error occurred when reading file " << name << " from zip archive";
      unzCloseCurrentFile(archive);
      return fail();
    }
    if (read == 0) break;
    // Counts the bytes really produced, as the declared size may be too low; testing before
    // subtracting keeps the unsigned budget from wrapping round.
    if (static_cast<std::uint64_t>(read) > budget) {
      TLOG(error) << "Zip member " << quotedPath(name)
                  << " passes the unpacking limit of the archive";
      unzCloseCurrentFile(archive);
      return fail();
    }
    budget -= static_cast<std::uint64_t>(read);
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(read)) {
      const ssize_t n =
          ::write(out.get(), buffer + written, static_cast<std::size_t>(read) - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        TLOG(error) << "Failure when extracting zip member " << quotedPath(target);
        unzCloseCurrentFile(archive);
        return fail();
      }
      written += static_cast<std::size_t>(n);
    }
  }
  // The checksum is only known once the member has been read whole.
  if (unzCloseCurrentFile(archive) != UNZ_OK) {
    TLOG(error) << "An error occurred when reading file " << name << " from zip archive";
    return fail();
  }
  if (!out.close()) {
    TLOG(error) << "Failure when extracting zip member " << quotedPath(target);
    ::unlinkat(folder.get(), fileName.c_str(), 0);
    return false;
  }
  TLOG(verb1) << "Extracted file " << target;
  return true;
}

bool unzipFile(const std::string& zipPath, const std::string& destination,
               std::uint64_t byteLimit) {
  TLOG(trace) << "Trying to unpack " << zipPath << " into " << destination;
  std::lock_guard<std::mutex> guard(unzipLock());
  TLOG(verb1) << "..continuing";

  unzFile archive = unzOpen64(zipPath.c_str());
  if (archive == nullptr) {
    // A null handle also stands for a missing or damaged file; isEmptyArchive tells the valid
    // empty archive from those.
    if (isEmptyArchive(zipPath)) return true;
    TLOG(error) << "Could not open zip file " << zipPath;
    return false;
  }
  unz_global_info64 global;
  if (unzGetGlobalInfo64(archive, &global) != UNZ_OK) {
    TLOG(error) << "Could not unpack zip file " << zipPath << ", invalid data";
    unzClose(archive);
    return false;
  }
  bool result = true;
  std::uint64_t budget = byteLimit;
  for (ZPOS64_T i = 0; i < global.number_entry; ++i) {
    if (!extractCurrentMember(archive, destination, budget)) {
      unz_file_info64 info;
      char nameBuffer[kNameBufferSize];
      if (unzGetCurrentFileInfo64(archive, &info, nameBuffer, sizeof(nameBuffer), nullptr, 0,
                                  nullptr, 0) != UNZ_OK) {
        TLOG(error) << "Unzip failure: Could not extract file name info when trying to create "
                       "detailed error";
      } else {
        // A name that fills the buffer has no end 0, so the length is capped at 261 and strnlen
        // stays inside the buffer.
        const std::size_t length =
            std::min<std::size_t>(info.size_filename, sizeof(nameBuffer) - 1);
        TLOG(error) << "Unzip failure: Could not extract file '"
                    << std::string(nameBuffer, ::strnlen(nameBuffer, length)) << "'";
      }
      result = false;
      break;
    }
    // Opening the archive already selected the first member, and stepping past the last is an
    // error: three members need two steps, after i 0 and 1.
    if (i + 1 < global.number_entry && unzGoToNextFile(archive) != UNZ_OK) {
      TLOG(error) << "Unzip failure: Could not proceed to next file";
      result = false;
      break;
    }
  }
  unzClose(archive);
  return result;
}

}  // namespace tarvo
