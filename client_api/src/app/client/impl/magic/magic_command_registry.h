// The process-wide table of web-UI commands, keyed by path (compared bytewise). Made and
// populated once, under a mutex, by the first call of instance(); afterwards only read, so
// find() takes no lock. The registry owns its commands; callers borrow them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/client/impl/magic/magic_command.h"

namespace tarvo {

class MagicCommandRegistry {
 public:
  // The registry, made and populated on first use (any thread); kept until the process ends.
  static MagicCommandRegistry& instance();

  virtual ~MagicCommandRegistry();
  MagicCommandRegistry(const MagicCommandRegistry&) = delete;
  MagicCommandRegistry& operator=(const MagicCommandRegistry&) = delete;

  // Exact, case-sensitive match of the whole path; null when none.
  virtual MagicCommand* find(const std::string& path) const;
  // Inserts under the command's path; a command already there is replaced (and deleted).
  // Not for use while requests run.
  void add(std::unique_ptr<MagicCommand> command);
  // Removes the command of `path` (tests); true when there was one.
  bool remove(const std::string& path);
  // Appends every command to `out` and sorts `out` by path, bytewise ascending.
  void listCommands(std::vector<MagicCommand*>& out) const;
  // Adds one instance of each built-in command, in table order, and logs the count.
  void populate();
  std::size_t size() const { return commands_.size(); }

  // Drops the process-wide registry, so the next instance() makes a new one (tests only, with
  // no request running). Counts how many registries populate() has filled.
  static void resetForTesting();
  static int populateCountForTesting();

 protected:
  MagicCommandRegistry() = default;

 private:
  std::map<std::string, std::unique_ptr<MagicCommand>> commands_;
};

}  // namespace tarvo
