/*
 * Turns chosen socket and setsockopt calls of one thread into errno results, using small BPF
 * programs the kernel runs on its later system calls. refuseOnThisThread sets the
 * no-new-privileges flag first and then installs one or two filters, where a call that one allows
 * can still be refused by the other. runUnder keeps this lasting effect away from its caller by
 * using a thread that ends with the work.
 */
#include "support/syscall_refusal.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace tarvo::test {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
// Zero marks an architecture with no filter; refuseOnThisThread then returns false before changing
// anything.
constexpr std::uint32_t kAuditArch = 0;
#endif

// The low 32 bits of a system call argument (little-endian).
constexpr std::uint32_t argument(int i) {
  // Each argument fills 8 bytes and args starts at byte 16, so argument(2) is offset 32.
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + i * sizeof(std::uint64_t));
}

bool install(sock_filter* filter, std::size_t length) {
  // The length counts instructions, not bytes.
  sock_fprog program{static_cast<unsigned short>(length), filter};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace

bool refuseOnThisThread(const Refusals& refusals) {
  if (kAuditArch == 0) return false;
  // Without this flag the kernel refuses a filter from an unprivileged thread.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (refusals.noDescriptor) {
    sock_filter noSockets[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 2),
        /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0),
        /* 4 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 5 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
    };
    if (!install(noSockets, sizeof noSockets / sizeof noSockets[0])) return false;
  }
  // A refusal that is switched off compares with this value, which no real family or level has, so
  // the program keeps its length and its jump offsets.
  constexpr std::uint32_t kNever = 0xFFFFFFFFu;
  const std::uint32_t family6 = refusals.ipv6Sockets ? AF_INET6 : kNever;
  const std::uint32_t family4 = refusals.ipv4Sockets ? AF_INET : kNever;
  const std::uint32_t level = refusals.dualStack ? IPPROTO_IPV6 : kNever;
  // Jump offsets count from the following instruction, so adding or removing one means recounting
  // them. Setting IPV6_V6ONLY with dualStack on runs 0, 1, 2, 3, 7, 8, 9, 10, 11 and ends at 14;
  // instruction 7 can still test the call number because 3 jumps there before any argument is
  // loaded.
  sock_filter filter[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 10),
      /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0)),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, family6, 7, 0),
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, family4, 6, 5),
      /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 4),
      /* 8 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)),
      /* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, level, 0, 2),
      /* 10 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)),
      /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPV6_V6ONLY, 2, 0),
      /* 12 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 13 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
      /* 14 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOPROTOOPT & SECCOMP_RET_DATA)),
  };
  return install(filter, sizeof filter / sizeof filter[0]);
}

bool runUnder(const Refusals& refusals, const std::function<void()>& work) {
  bool filtered = false;
  // An exception that leaves work would terminate the process, so work has to handle its own.
  std::thread worker([&] {
    filtered = refuseOnThisThread(refusals);
    if (filtered) work();
  });
  worker.join();
  return filtered;
}

}  // namespace tarvo::test
