// Hooks through which thread wrappers and thread bodies report to a process-wide thread
// registry. No registry is ever installed, so every hook returns at once with its result for
// the absent registry; the hooks exist because every thread calls them.
#pragma once

#include <ostream>
#include <string>

#include <json/value.h>

namespace boost {
class thread;
}

namespace tarvo {

class TarvoThreadGroup;

int threadCacheAddName(const std::string& name, int kind);
int threadCacheAttach(boost::thread* thread, const std::string& name, int kind);
int threadCacheStarted(const std::string& name);
int threadCacheEnded();
void threadCacheReleased(boost::thread* thread);
int threadCacheForget(const std::string& name);
int threadCacheLookup(boost::thread* thread);
std::ostream& threadCacheDump(std::ostream& out);
void threadCacheDumpGroup(std::ostream& out, const TarvoThreadGroup& group);
Json::Value threadCacheToJson();

// Kind code of threads made by TarvoBasicThread.
constexpr int kThreadKindBasic = 1;

}  // namespace tarvo
