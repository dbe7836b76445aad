/*
 * Fetches what a device page needs, either through the session's driver or straight from the
 * interface document on disk, and turns a failure into an error page on the context. The functions
 * ending in OrReport show that page themselves, so their callers only have to stop.
 * loadInterfaceForUrl touches no context and hands its code and text back instead.
 */
#include "app/client/impl/magic/utarvo/utarvo_active_request_helper.h"

#include "app/client/impl/html_dd/html_dd_descriptor.h"
#include "app/client/impl/html_dd/html_dd_manager.h"
#include "app/client/impl/html_dd/html_device_driver.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/tpt/builtin_functions.h"
#include "app/client/impl/utarvo/formatted_error_handler.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/util.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

std::shared_ptr<HtmlDeviceDriver> driverOrReport(MagicContext& context) {
  // Remains the reported code when there is no session or no manager, since getDriver is then
  // never called to replace it.
  int status = UNSPECIFIED_ERROR;
  std::string errorText;
  std::shared_ptr<HtmlDeviceDriver> driver;
  const std::shared_ptr<SessionInterface> session = context.session();
  const std::shared_ptr<HtmlDDManager> manager = session ? session->getHtmlDDManager() : nullptr;
  if (manager) driver = manager->getDriver(context.url(), status, errorText);
  if (!driver) context.showError(status, errorText, std::string(), std::string());
  return driver;
}

bool queryModelOrReport(MagicContext& context, std::shared_ptr<const QueryModel>& model) {
  const std::shared_ptr<HtmlDeviceDriver> driver = driverOrReport(context);
  // The error page has already been set by driverOrReport; showing another here would replace the
  // driver's own error.
  if (!driver) return false;
  int status = QUERY_MODEL_NO_SUCH_REQUEST;
  model = driver->getQueryModel(context.url(), status);
  if (!model) {
    context.showError(status, std::string(), std::string(), std::string());
    return false;
  }
  return true;
}

// Works in three stages, each needing the one before: data directory, document path, document
// text. The first three failures set only the code and leave errorText as the caller passed it; a
// document that was read but yields no models also gets a text naming the file.
bool loadInterfaceForUrl(const std::string& url, std::shared_ptr<const QueryModelMap>& models,
                         std::int32_t& error, std::string& errorText) {
  std::string dataDir;
  if (!CommonEnvironment::instance()->getUserDataDir(dataDir, Configuration::dataDirName())) {
    error = DATA_DIR_ACCESS_ERROR;
    return false;
  }
  std::string path;
  if (!createHtmlDeviceDriverDescriptor(url, std::string())->getQueryDocumentPath(dataDir, path)) {
    error = GUIREP_BAD_STRUCTURE;
    return false;
  }
  std::string document;
  if (!readFileToString(path, document)) {
    TLOG(error) << "Could not read XML model file: " << path;
    error = FILE_NOT_FOUND;
    return false;
  }
  // Declared before the factory that receives its address, so it outlives the whole load.
  FormattedErrorHandler handler;
  models = QueryModelFactory(document, &handler).load(error);
  if (!models) {
    errorText = "Model file was " + path + ".";
    return false;
  }
  return true;
}

bool loadInterfaceOrReport(MagicContext& context, std::shared_ptr<const QueryModelMap>& models) {
  std::int32_t error = UNSPECIFIED_ERROR;
  std::string errorText;
  if (loadInterfaceForUrl(context.url(), models, error, errorText)) return true;
  context.showError(error, errorText, std::string(), std::string());
  return false;
}

void setMissingTemplateMessage(MagicContext& context, const std::string& path) {
  // The path goes into markup, so it is escaped: a "<" in it would otherwise start a tag. The
  // leading underscore makes the name one that MagicVariables::isReserved keeps from being
  // supplied by a request.
  context.variables().set("_message", "<i>Note: Template file '" + TPT::htmlEscape(path) +
                                          "' could not be found - please add this file to HTML "
                                          "Device Driver bundle to replace this auto-generated "
                                          "view</i>");
}

}  // namespace tarvo
