/*
 * Resolves a device URL to a finished query instance, or to an error code with an optional text.
 * The run passes through fixed stages (driver, session key, query model, invoker), and the first
 * that fails ends it, so the invoker is only built once the local checks have passed. The
 * accessors are meaningful after run() has returned.
 */
#include "app/client/impl/magic/utarvo/utarvo_device_request_task.h"

#include "app/client/impl/html_dd/html_dd_manager.h"
#include "app/client/impl/html_dd/html_device_driver.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/utarvo/rpc_invoker.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "base/log.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

// Starting from INTERNAL_ERROR gives the data directory failure in run(), which sets no code of
// its own, an error to report.
DeviceRequestTask::DeviceRequestTask(std::string url, MagicContext& context)
    : url(std::move(url)), session(context.session()), context(&context), error(INTERNAL_ERROR) {}

void DeviceRequestTask::callback(int progressCode, int errorCode, const ProgressContext& event) {
  TLOG(trace) << "Active request instance got callback: "
              << progressEventText(progressCode, errorCode, event);
}

bool DeviceRequestTask::run() {
  std::string dataDir;
  if (!CommonEnvironment::instance()->getUserDataDir(dataDir, Configuration::dataDirName())) {
    return false;
  }
  const std::shared_ptr<HtmlDDManager> manager = session ? session->getHtmlDDManager() : nullptr;
  if (!manager) {
    error = UNSPECIFIED_ERROR;
    return false;
  }
  int status = error;
  const std::shared_ptr<HtmlDeviceDriver> driver = manager->getDriver(url, status, text);
  error = status;
  if (!driver) return false;
  if (driver->getManifest()->requireSessionKey) {
    std::string key;
    // An empty key counts as missing, so checkSessionKey is only asked about a key with content.
    if (!context->variables().getIfPresent("session_key", key) || key.empty()) {
      error = SESSION_KEY_MISSING;
      return false;
    }
    if (!session->checkSessionKey(key)) {
      error = SESSION_KEY_INVALID;
      return false;
    }
  }
  status = QUERY_MODEL_NO_SUCH_REQUEST;
  const std::shared_ptr<const QueryModel> model = driver->getQueryModel(url, status);
  if (!model) {
    // A POST to a path that names no query, too: nothing is sent to the device.
    error = status;
    return false;
  }
  RpcInvoker invoker(session, model, url);
  instance = invoker.execute();
  if (!instance) {
    error = invoker.error();
    text = invoker.message();
    return false;
  }
  // After success the error field still holds the status of the driver lookup; only a false result
  // makes it a failure code.
  return true;
}

}  // namespace tarvo
