/*
 * Fills a FileState from a single stat call.
 */
#include "base/file_state.h"

#include <sys/stat.h>

namespace tarvo {

FileState FileState::of(const std::string& path) {
  // Read before the stat, so that a delay between the two cannot make a fresh change look settled.
  const std::time_t now = std::time(nullptr);
  FileState state;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return state;
  state.exists = true;
  state.device = info.st_dev;
  state.inode = info.st_ino;
  state.size = info.st_size;
  state.seconds = info.st_mtim.tv_sec;
  state.nanoseconds = info.st_mtim.tv_nsec;
  state.statusSeconds = info.st_ctim.tv_sec;
  state.statusNanoseconds = info.st_ctim.tv_nsec;
  // Strictly less: modified at 100, it settles at 103.
  state.settled = state.seconds + kSettleSeconds < now;
  return state;
}

}  // namespace tarvo
