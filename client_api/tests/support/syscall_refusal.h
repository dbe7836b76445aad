// Test helper: makes the calling thread's system calls refuse what a host without IPv6, or
// without sockets at all, would refuse, through a seccomp filter on that thread only.
#pragma once

#include <functional>

namespace tarvo::test {

struct Refusals {
  bool ipv6Sockets = false;  // socket(AF_INET6, ...) fails with EAFNOSUPPORT
  bool ipv4Sockets = false;  // socket(AF_INET, ...) fails with EAFNOSUPPORT
  bool dualStack = false;    // setsockopt(IPPROTO_IPV6, IPV6_V6ONLY) fails with ENOPROTOOPT
  // Every socket(...) fails with EMFILE, as in a process without a free descriptor, while the
  // other threads (and the sanitizers' own pipes on this one) still get theirs.
  bool noDescriptor = false;
};

// Installs the filter on the calling thread (other threads are not affected; the filter
// cannot be removed, so call it on a thread made for the purpose). False when the system
// offers no seccomp filters.
bool refuseOnThisThread(const Refusals& refusals);

// Runs `work` on a thread of its own under `refusals` and waits for it. False, with `work` not
// run, when the system offers no seccomp filters.
bool runUnder(const Refusals& refusals, const std::function<void()>& work);

}  // namespace tarvo::test
