// What the file system tells of a file or folder at one moment: its identity (device, inode),
// size, last change of its content and last change of its status (to the nanosecond). A
// rewrite, a replacement, a removal or a change of its permissions (for a folder: also an entry
// added, removed or renamed in it) changes one of them, so a value read from the disk may be
// kept while the state it was read under is unchanged.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace tarvo {

struct FileState {
  // A file changed less than this long before it was looked at may change again within the same
  // tick of the file system's clock (a whole second or two on some file systems) without its
  // modification time showing it: what was read from it is not kept.
  static constexpr std::time_t kSettleSeconds = 2;

  bool exists = false;
  // Old enough that a later change shows in the modification time.
  bool settled = true;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::time_t seconds = 0;  // modification time
  long nanoseconds = 0;
  std::time_t statusSeconds = 0;  // status change time
  long statusNanoseconds = 0;

  // The state of `path` now; missing or unreadable: `exists` false (and settled).
  static FileState of(const std::string& path);
  bool operator==(const FileState& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && seconds == other.seconds && nanoseconds == other.nanoseconds &&
           statusSeconds == other.statusSeconds && statusNanoseconds == other.statusNanoseconds;
  }
};

}  // namespace tarvo
