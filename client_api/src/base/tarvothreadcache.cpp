/*
 * Does no work and keeps no state, so these functions can be called from any thread, in any order,
 * even with a null thread pointer.
 */
#include "base/tarvothreadcache.h"

namespace tarvo {

int threadCacheAddName(const std::string&, int) { return 0; }
int threadCacheAttach(boost::thread*, const std::string&, int) { return 0; }
int threadCacheStarted(const std::string&) { return 0; }
int threadCacheEnded() { return 0; }
void threadCacheReleased(boost::thread*) {}
int threadCacheForget(const std::string&) { return 0; }
// Gives -1 even for a thread just passed to threadCacheAttach, since nothing is stored.
int threadCacheLookup(boost::thread*) { return -1; }
std::ostream& threadCacheDump(std::ostream& out) { return out; }
void threadCacheDumpGroup(std::ostream&, const TarvoThreadGroup&) {}
// The result is JSON null, not an empty object or array.
Json::Value threadCacheToJson() { return Json::Value(); }

}  // namespace tarvo
