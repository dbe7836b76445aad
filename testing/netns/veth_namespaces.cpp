/*
 * Builds namespaces and the veth links between them by running `ip` commands through the shell,
 * stopping at the first that fails. All namespaces come first, because a link names the two it
 * joins. What was made is recorded as it goes, so `down` can also clear a partial build.
 */
#include "netns/veth_namespaces.h"

#include "netns/netns_run.h"

namespace tarvo::testing {

namespace {

const std::string kQuiet = " >/dev/null 2>&1";

std::vector<std::string> endCommands(const VethNamespaces::End& end) {
  std::vector<std::string> commands;
  const std::string in = "ip -n " + end.ns + " ";
  if (!end.mac.empty()) {
    commands.push_back(in + "link set " + end.device + " address " + end.mac);
  }
  commands.push_back(in + "addr add " + end.address + (end.broadcast ? " broadcast +" : "") +
                     " dev " + end.device);
  commands.push_back(in + "link set " + end.device + " up");
  return commands;
}

}  // namespace

bool VethNamespaces::build(const std::vector<std::string>& namespaces,
                           const std::vector<std::pair<End, End>>& links, std::string& why) {
  for (const std::string& name : namespaces) {
    // A namespace of this name can only be left over by a dead process with our id.
    shell("ip netns del " + name + kQuiet);
    const std::string command = "ip netns add " + name;
    if (!shell(command + kQuiet)) {
      why = "cannot set up namespaces: " + command;
      return false;
    }
    // Recorded only once made; after a failure these stay until `down` or the destructor removes
    // them.
    made_.push_back(name);
  }
  for (const auto& [a, b] : links) {
    std::vector<std::string> commands = {"ip link add " + a.device + " netns " + a.ns +
                                         " type veth peer name " + b.device + " netns " + b.ns};
    // Both devices exist after the first command, so each end can be configured in its own
    // namespace.
    for (const End* end : {&a, &b}) {
      for (std::string& command : endCommands(*end)) commands.push_back(std::move(command));
    }
    for (const std::string& command : commands) {
      // The redirection is added here and not stored, which keeps it out of the message in `why`.
      if (!shell(command + kQuiet)) {
        why = "cannot set up namespaces: " + command;
        return false;
      }
    }
  }
  return true;
}

void VethNamespaces::down() {
  // Deleting a namespace takes its veth ends along, and a veth end takes its peer, so links need
  // no removal of their own.
  for (const std::string& name : made_) shell("ip netns del " + name + kQuiet);
  made_.clear();
}

}  // namespace tarvo::testing
