// The process-wide list of live IO services, for the client peer's diagnostic interface.
//
// Every TarvoIoService registers itself under its name when it is constructed and leaves when
// it is destroyed. The registry is created by the first registration and kept to the end of
// the process. All operations may be called from any thread; each holds the registry's lock
// for its whole duration.
#pragma once

#include <string>

#include <json/value.h>

namespace tarvo {

class TarvoIoService;

class IoServiceRegistry {
 public:
  IoServiceRegistry() = delete;

  // Lists `service` under `name`, or renames it when it is already listed. 0, or -1 when
  // `service` is null.
  static int registerService(TarvoIoService* service, const std::string& name);
  // Removes the entry of `service`; nothing for null or an unlisted service.
  static void unregisterService(TarvoIoService* service);
  // JSON null when no service was ever registered; otherwise an array, ordered by service
  // address, of {"name", "running_threads", "max_threads"}. Asks each service for its counts
  // while the lock is held, so a service must not call the registry from those counts.
  static Json::Value toJson();
};

}  // namespace tarvo
