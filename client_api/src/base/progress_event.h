// The progress callback through which a device request reports its events.
#pragma once

#include <string>
#include <vector>

namespace tarvo {

struct Nsi;

// What a progress event is about: the connection, optional texts, and where it was raised.
struct ProgressContext {
  const Nsi& nsi;
  std::vector<const std::string*> texts;  // null entries print as empty texts
  std::string sourceFile;
  int sourceLine = 0;
};

class CallbackReceiver {
 public:
  virtual ~CallbackReceiver() = default;
  // `progressCode`: 0..99 percent, 100 completed, 101 retransmission, 200 warning, 201 abort,
  // -1 error; `errorCode`: an internal error code (the retransmission number for 101).
  virtual void callback(int progressCode, int errorCode, const ProgressContext& context) = 0;
};

}  // namespace tarvo
