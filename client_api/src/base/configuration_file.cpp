/*
 * Reads files whole into strings and replaces files through a temporary one. Both readers loop
 * over read until it reports the end of the file; readBoundedFile also refuses anything that is
 * not a regular file or is over a limit. replaceFileContent gets a fresh file from
 * createFileBeside, fills it with writeAll, sets owner and mode, flushes it and renames it over
 * the target as the last step that can fail. Errors travel through errno, so each one is picked up
 * before another system call can overwrite it.
 */
#include "base/configuration_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvo {

namespace {

// The error number comes in as an argument, so a caller can report one it saved before its
// clean-up calls changed errno.
std::string errnoText(const char* what, int error) {
  return std::string(what) + ": " + ::strerror(error);
}

// One write may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// errno still holds the reason, which replaceFileContent reads at once. Empty content makes no
// call and succeeds.
bool writeAll(int fd, const std::string& content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      // A signal arrived before any byte was written; the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// "conf/a.txt" gives "conf", "/a.txt" gives "/" and a bare "a.txt" gives ".", so the result can be
// opened as a directory in each case.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int createFileBeside(const std::string& target, bool ownerOnly, std::string& name) {
  // Shared by all threads of the process, so each attempt draws its own number until the 32 bits
  // wrap.
  static std::atomic<std::uint32_t> counter{0};
  // A secret must never be readable by others, not even before the mode is set afterwards.
  const mode_t mode = ownerOnly ? 0600 : 0666;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto ticks =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The name extends the target's own path, which puts both in one directory, as the later
    // rename needs. With counter 5 and low clock bits 3 the suffix is 5 ^ 3 = 6. The XOR can give
    // two attempts the same number; the exclusive open below settles that.
    name = target + ".tmp" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1) ^ (ticks & 0xFFFF));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name already taken is worth another try. Other errors, such as a missing directory,
    // return at once with errno untouched.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

BoundedReadResult readBoundedFile(const std::string& path, std::size_t maxBytes,
                                  std::string& content) {
  content.clear();
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return BoundedReadResult::cannotOpen;
  struct stat status {};
  // Type and size are asked of the open descriptor, not of the path, so they belong to the very
  // file that is read below, even if the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    return BoundedReadResult::readError;
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return BoundedReadResult::notRegular;
  }
  if (static_cast<std::uintmax_t>(status.st_size) > maxBytes) {
    ::close(fd);
    return BoundedReadResult::tooLarge;
  }
  // The size may change while reading: never keep more than one byte past the limit.
  BoundedReadResult result = BoundedReadResult::ok;
  char buffer[8192];
  for (;;) {
    // Room is at least 1 here, since the loop ends once the content passes the limit; a read of 0
    // bytes would look like the end of the file. With a limit of 4096 and 4096 bytes held, room is
    // 1: reading 0 bytes means the file fits exactly, reading 1 means it is too large.
    const std::size_t room = maxBytes + 1 - content.size();
    const ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = BoundedReadResult::readError;
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > maxBytes) {
      result = BoundedReadResult::tooLarge;
      break;
    }
  }
  ::close(fd);
  // Drops what was gathered before a late error or an overrun, so a caller cannot take part of a
  // file for the whole.
  if (result != BoundedReadResult::ok) content.clear();
  return result;
}

std::string boundedReadText(BoundedReadResult result, std::size_t maxBytes) {
  switch (result) {
    case BoundedReadResult::ok:
      return "read";
    case BoundedReadResult::cannotOpen:
      return "cannot be opened";
    case BoundedReadResult::notRegular:
      return "not a regular file";
    case BoundedReadResult::tooLarge:
      return "larger than " + std::to_string(maxBytes) + " bytes";
    case BoundedReadResult::readError:
      return "read error";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new result lacks its text.
  return "read error";
}

std::string escapeControlCharacters(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed: the UTF-8 byte 0xC3 would be -61, pass the test for below 0x20 and
    // be escaped. As unsigned it is 195 and is kept.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      // The high half of the byte comes first: a tab, 0x09, gives "0" then "9", and 0x7F gives "7"
      // then "f".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// Unlike readBoundedFile, this checks neither type nor size and keeps partial content on an error.
// Its open can wait on a FIFO until a writer comes.
bool readFileContent(const std::string& path, std::string& content) {
  content.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    // A directory can be opened read-only; it is the first read that fails, which is how a
    // directory ends in false.
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool replaceFileContent(const std::string& path, const std::string& content, bool ownerOnly,
                        std::string& error) {
  // A link stays a link: the file it points to is replaced.
  std::string target = path;
  struct stat st {};
  // lstat looks at the link itself, where stat would already follow it and never report a link.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // With a null buffer realpath allocates the result, hence the free. The resolved path also
    // places the temporary file in the real file's directory, not the link's.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      ::free(real);
    }
  }
  // Fills st again, now for the target. Its owner and mode are used below only when existed is
  // true.
  const bool existed = ::stat(target.c_str(), &st) == 0;

  std::string temporary;
  const int fd = createFileBeside(target, ownerOnly, temporary);
  if (fd < 0) {
    error = errnoText("cannot create a file beside it", errno);
    return false;
  }
  bool ok = writeAll(fd, content);
  // Keeps the first error, because the close and unlink that follow may change errno.
  int failure = ok ? 0 : errno;
  // Best effort: a process that may not give the file away keeps it as its own.
  if (ok && existed && ::fchown(fd, st.st_uid, st.st_gid) != 0) errno = 0;
  struct stat created {};
  if (ok && ::fstat(fd, &created) == 0) {
    // The mask drops the file type bits. An old file of mode 0644 passes on 0644, or 0600 with
    // ownerOnly; a new one keeps what the umask left at creation, for example 0666 less 022, which
    // is 0644.
    mode_t mode = existed ? (st.st_mode & 07777) : (created.st_mode & 07777);
    if (ownerOnly) mode &= ~static_cast<mode_t>(077);
    // Comes after fchown, since a change of owner can clear the set-user-ID and set-group-ID bits.
    if (::fchmod(fd, mode) != 0) {
      ok = false;
      failure = errno;
    }
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // a file whose content was never stored.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    failure = errno;
  }
  // close stands first in the condition so that it runs after a failure too. It can report a
  // delayed write error, which counts only if nothing failed earlier.
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  // rename swaps the name in one step: a reader opening the path gets either the old file or the
  // complete new one.
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    error = errnoText("cannot write it", failure);
    return false;
  }
  // Make the rename itself durable.
  const int dir = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place, so failing to open or sync the directory does not turn
  // the result into an error.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace tarvo
