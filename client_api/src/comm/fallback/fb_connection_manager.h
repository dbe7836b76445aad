// Bookkeeping of the TCP relay connections: the set a fall-back manager closes when it stops,
// and the process-wide registry of live relay connections that diagnostics print as JSON.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include <json/value.h>

#include "comm/fallback/fb_connection_base.h"

namespace tarvo {

// The TCP relay connections in use. Thread-safe; the lock is recursive because `close` may
// come back through `remove`.
class FallbackConnectionManager {
 public:
  // Adds the connection (a connection adds itself when created).
  void add(const std::shared_ptr<FallbackConnection>& connection);
  // Erases it; when it was a member, closes it once after the lock is released.
  void remove(const std::shared_ptr<FallbackConnection>& connection);
  // Closes every member (under the lock) and empties the set.
  void stopAll();
  // Members now (diagnostics and tests).
  std::size_t size() const;
  bool contains(const std::shared_ptr<FallbackConnection>& connection) const;

 private:
  mutable std::recursive_mutex lock_;
  std::set<std::shared_ptr<FallbackConnection>,
           std::owner_less<std::shared_ptr<FallbackConnection>>>
      connections_;
};

// Records the connection as live (now, the given transport); false for a null pointer. The
// registry holds no reference: the connection unregisters itself before it is deleted.
bool registerFallbackConnection(const FallbackConnection* connection, bool webTransport);
// Forgets the connection; nothing for a null pointer.
void unregisterFallbackConnection(const FallbackConnection* connection);
// Makes `json` an array of one object per live connection ("name", "type", "numread",
// "readbytes", "numwrite", "writebytes", "ms", "state", "local", "remote", "nsi") and returns it.
Json::Value dumpFallbackConnections(Json::Value& json);

}  // namespace tarvo
