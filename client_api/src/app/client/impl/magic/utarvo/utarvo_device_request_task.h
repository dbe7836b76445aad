// Runs the device query a device URL names, for the device request controller: the driver's
// session-key demand is checked, the query model taken from the device's HTML driver and the
// query run through the RPC invoker with the URL's query as input. Lives within one execute.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/progress_event.h"

namespace tarvo {

class MagicContext;
class QueryInstance;
class SessionInterface;

class DeviceRequestTask : public CallbackReceiver {
 public:
  DeviceRequestTask(std::string url, MagicContext& context);

  // Only logs the event at trace.
  void callback(int progressCode, int errorCode, const ProgressContext& context) override;
  // True with queryInstance() set; false with errorCode and errorText telling why (no device
  // exchange starts for a missing or wrong session key or an unknown query).
  virtual bool run();
  virtual bool isDone() { return true; }

  std::shared_ptr<QueryInstance> queryInstance() const { return instance; }
  std::int32_t errorCode() const { return error; }
  const std::string& errorText() const { return text; }

 private:
  std::string url;
  std::shared_ptr<QueryInstance> instance;
  std::shared_ptr<SessionInterface> session;
  MagicContext* context;
  std::int32_t error;
  std::string text;
};

}  // namespace tarvo
