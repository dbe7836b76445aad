/*
 * Collects the names of one directory's regular files into the caller's set, turning filesystem
 * exceptions into a log entry and a false result.
 */
#include "util/file_utils.h"

#include <exception>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "base/log.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

// From the last '.', with the dot; empty when there is none.
std::string extensionOf(const std::string& name) {
  // "a.tar.gz" gives ".gz", and ".profile" gives the whole name.
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace

bool listFiles(std::set<std::string>& names, const std::string& directory,
               const std::string& extension) {
  namespace fs = boost::filesystem;
  try {
    if (!fs::is_directory(directory)) {
      TLOG(error) << directory << " is not a directory";
      return false;
    }
    std::string wanted = extension;
    // extensionOf keeps the dot, so "txt" must become ".txt" before the comparison.
    if (wanted != "*" && !wanted.empty() && wanted[0] != '.') wanted.insert(0, 1, '.');

    for (fs::directory_iterator it(directory), end; it != end; ++it) {
      const std::string name = it->path().filename().string();
      if (wanted != "*" && extensionOf(name) != wanted) continue;
      // status() follows symbolic links, so a link to a regular file is listed too, under the
      // link's own name.
      if (fs::is_regular_file(it->status())) names.insert(name);
    }
    return true;
  } catch (const fs::filesystem_error& e) {
    TLOG(error) << "List files in " << directory << " failed: " << e.what();
  } catch (...) {
    TLOG(error) << "List files in " << directory << " failed";
  }
  return false;
}

}  // namespace tarvo
