// The client facade's state and the small helpers its operations share. Only the facade's own
// source files include this.
#pragma once

#include <cstdint>
#include <iomanip>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "app/client/api/tarvo_client_facade.h"

namespace tarvo {

class SessionContainer;

class TarvoClientFacadeImpl {
 public:
  ~TarvoClientFacadeImpl();

  std::string userDataDir;
  std::shared_ptr<SessionContainer> sessionContainer;
  bool initialized = false;
  std::mutex mutex;
  TarvoClientFacade::Settings settings;
};

namespace facade {

// A session handle is the container's unsigned 32-bit number widened; any other value names
// no session.
inline bool toContainerHandle(TarvoSessionHandle handle, std::uint32_t& out) {
  if (handle < 0 ||
      static_cast<std::uintmax_t>(handle) > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out = static_cast<std::uint32_t>(handle);
  return true;
}

// A text argument of the C interface; NULL is the empty text (which every profile operation
// refuses or does not find).
inline std::string argumentText(const char* text) { return text != nullptr ? text : std::string(); }

// A handle as eight upper-case hexadecimal digits.
struct HandleText {
  std::uint32_t handle;
};
inline std::ostream& operator<<(std::ostream& out, HandleText h) {
  const std::ios_base::fmtflags flags = out.flags();
  const char fill = out.fill('0');
  out << std::hex << std::uppercase << std::setw(8) << h.handle;
  out.flags(flags);
  out.fill(fill);
  return out;
}

}  // namespace facade
}  // namespace tarvo
