// The settings of a device driver bundle's "manifest.json": one JSON object with the required
// integral "manifest_version" and the optional boolean "require_session_key".
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

class UTarvoManifest {
 public:
  // Reads the file. False with `status` MANIFEST_PARSE_ERROR and `errorText` the reason when
  // it is not JSON, not an object, lacks "manifest_version" (or has null), holds a version that
  // is no integral number or does not fit 32 bits, or a "require_session_key" that is neither
  // a boolean nor null. Fields read before the failing one keep their new values.
  bool read(const std::string& path, int& status, std::string& errorText);

  std::int32_t manifestVersion = 0;
  // Requests for the device need a valid "session_key" page variable.
  bool requireSessionKey = false;
};

}  // namespace tarvo
