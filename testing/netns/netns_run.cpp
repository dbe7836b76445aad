/*
 * Runs a function on a short-lived thread that has switched to another network namespace, so the
 * caller's own thread stays where it was. Both variants check for root, start the thread, switch,
 * run the body and join. The join is what lets the thread use the caller's variables by reference.
 * The result says whether the body was started, not whether it succeeded.
 */
#include "netns/netns_run.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tarvo::testing {

namespace {

// A new namespace starts with its loopback down. This must run on the thread that has already
// moved, since the socket decides which namespace's "lo" is changed.
bool loopbackUp(std::string& why) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    // Adds one flag to those just read, so the others keep their values.
    request.ifr_flags |= IFF_UP;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!ok) why = std::string("loopback up: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

bool canUseNamespaces(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root to make network namespaces";
    return false;
  }
  return true;
}

bool runInFreshNetns(const std::function<void()>& body, std::string& why) {
  if (!canUseNamespaces(why)) return false;
  bool ran = false;
  std::thread thread([&] {
    // Only this thread moves; the rest of the process stays where it is.
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (!loopbackUp(why)) return;
    // Set before the body runs, so it is true however the body returns. An exception leaving the
    // body would end the process, as from any std::thread.
    ran = true;
    body();
  });
  thread.join();
  return ran;
}

bool runInNamedNetns(const std::string& name, const std::function<void()>& body, std::string& why) {
  if (!canUseNamespaces(why)) return false;
  bool ran = false;
  std::thread thread([&] {
    const std::string path = "/var/run/netns/" + name;
    // Opening fails when no namespace of that name exists; the body is then skipped and `why`
    // names the path.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      why = "open " + path + ": " + std::strerror(errno);
      return;
    }
    const int result = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (result != 0) {
      why = std::string("setns: ") + std::strerror(errno);
      return;
    }
    ran = true;
    body();
  });
  thread.join();
  return ran;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace tarvo::testing
