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

std::string errnoText(const char* what, int error) {
  return std::string(what) + ": " + ::strerror(error);
}

bool writeAll(int fd, const std::string& content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside `target` that nobody else uses, opened exclusively.
int createTemporary(const std::string& target, std::string& name) {
  static std::atomic<std::uint32_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto ticks =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    name = target + ".tmp" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1) ^ (ticks & 0xFFFF));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

bool readFileContent(const std::string& path, std::string& content) {
  content.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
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
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      ::free(real);
    }
  }
  const bool existed = ::stat(target.c_str(), &st) == 0;

  std::string temporary;
  const int fd = createTemporary(target, temporary);
  if (fd < 0) {
    error = errnoText("cannot create a file beside it", errno);
    return false;
  }
  bool ok = writeAll(fd, content);
  int failure = ok ? 0 : errno;
  // Best effort: a process that may not give the file away keeps it as its own.
  if (ok && existed && ::fchown(fd, st.st_uid, st.st_gid) != 0) errno = 0;
  struct stat created {};
  if (ok && ::fstat(fd, &created) == 0) {
    mode_t mode = existed ? (st.st_mode & 07777) : (created.st_mode & 07777);
    if (ownerOnly) mode &= ~static_cast<mode_t>(077);
    if (::fchmod(fd, mode) != 0) {
      ok = false;
      failure = errno;
    }
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    failure = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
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
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace tarvo
