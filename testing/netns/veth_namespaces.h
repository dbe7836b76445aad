// Test helper: named network namespaces joined by veth pairs (root only), the set-up of tests
// that need real links: broadcasts that leave by one interface, hardware addresses that the
// kernel resolves (never on loopback). Names should carry the process id so that parallel
// test processes never collide; the destructor removes every namespace it made.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing {

class VethNamespaces {
 public:
  // One end of a link.
  struct End {
    End(std::string ns, std::string device, std::string address, bool broadcast = true,
        std::string mac = "")
        : ns(std::move(ns)),
          device(std::move(device)),
          address(std::move(address)),
          broadcast(broadcast),
          mac(std::move(mac)) {}
    std::string ns;       // namespace, made by build
    std::string device;   // interface name (at most 15 characters)
    std::string address;  // "10.201.1.1/24"
    // With the directed broadcast address configured ("broadcast +"); else the kernel's
    // default, none.
    bool broadcast;
    std::string mac;  // hardware address to set; empty keeps the kernel's random one
  };

  VethNamespaces() = default;
  ~VethNamespaces() { down(); }
  VethNamespaces(const VethNamespaces&) = delete;
  VethNamespaces& operator=(const VethNamespaces&) = delete;

  // Makes the namespaces and links, all up; false with the failing command in `why`.
  bool build(const std::vector<std::string>& namespaces,
             const std::vector<std::pair<End, End>>& links, std::string& why);
  // Removes the namespaces made so far; harmless when there are none.
  void down();

 private:
  std::vector<std::string> made_;
};

}  // namespace tarvo::testing
