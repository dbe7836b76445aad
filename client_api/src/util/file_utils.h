// Names of the regular files in one directory.
#pragma once

#include <set>
#include <string>

namespace tarvo {

// Adds (without clearing) the names, without the directory, of the regular files directly in
// `directory` whose extension equals `extension` exactly ("txt" and ".txt" alike; "" the
// names without one; "*" every file). False when the path is no directory or the listing
// fails; names found before a failure stay. Reentrant.
bool listFiles(std::set<std::string>& names, const std::string& directory,
               const std::string& extension);

}  // namespace tarvo
