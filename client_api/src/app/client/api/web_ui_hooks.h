// What the client layer calls in the built-in web UI, a layer above it. The web UI registers
// its hooks when it is linked in; with none registered the client layer does without.
#pragma once

#include <functional>

namespace tarvo {

class WebUiHooks {
 public:
  // Start-up: makes the browsing history (it then records every host connected to).
  static void setBrowsingHistoryInit(std::function<void()> hook);
  // Runs the registered hook; nothing when none is.
  static void initBrowsingHistory();
};

}  // namespace tarvo
