/*
 * Answers a device page request: it checks that a driver exists and that the path is acceptable,
 * classifies the request, and runs the task or command for that kind. Device requests go through a
 * task whose query instance feeds the success page; the other known kinds go directly to a command
 * that works on the context. Failures met along the way mostly end as an error page on the
 * context. The registration function at the end connects this controller and the default HTML
 * bundle look-up to the rest of the client.
 */
#include "app/client/impl/magic/utarvo/utarvo_controller.h"

#include "app/client/impl/html_dd/html_dd_descriptor.h"
#include "app/client/impl/html_dd/html_dd_manager.h"
#include "app/client/impl/html_dd/html_device_driver.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/magic/magic_skin_files.h"
#include "app/client/impl/magic/utarvo/utarvo_active_request_helper.h"
#include "app/client/impl/magic/utarvo/utarvo_device_request_task.h"
#include "app/client/impl/magic/utarvo/utarvo_rendering_helper.h"
#include "app/client/impl/magic/utarvo/utarvo_request_classifier.h"
#include "app/client/impl/magic/utarvo/utarvo_request_completed_commands.h"
#include "app/common/connection/session_interface.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/data_chunk.h"
#include "util/log_masking.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

class UTarvoControllerImpl {
 public:
  UTarvoControllerImpl(std::shared_ptr<SessionInterface> session, std::shared_ptr<void> first,
                       std::shared_ptr<void> second)
      : session(std::move(session)), first(std::move(first)), second(std::move(second)) {}

  bool execute(MagicContext& context);

 private:
  bool runCompleted(MagicContext& context, RequestCompleteCommand& command);
  bool handleError(MagicContext& context, std::int32_t error, const std::string& text);

  const std::shared_ptr<SessionInterface> session;
  const std::shared_ptr<void> first;
  const std::shared_ptr<void> second;
  std::shared_ptr<HtmlDeviceDriverDescriptor> driverDescriptor;
};

// Returns true once an error page has been set, because the request is then answered; a command's
// own result is passed through. A URL without a host is the exception: it is logged and gives
// false with no page set here.
bool UTarvoControllerImpl::execute(MagicContext& context) {
  const std::string url = context.url();
  // Comes first, so a missing driver is reported ahead of a bad path; driverOrReport has set the
  // error page by then.
  if (!driverOrReport(context)) return true;
  // A path that could name something outside the driver's folder is refused before anything
  // is looked up.
  if (!isSafeDevicePath(url)) {
    context.showError(INVALID_URL, std::string(), std::string(), std::string());
    return true;
  }
  const RequestKind kind = classifyRequest(context.session(), url, context.postData());
  TLOG(debug) << "Executing uTarvo magic request " << maskSecrets(url) << ", kind is " << kind;
  std::string host;
  if (!urlGetHost(url, host)) {
    TLOG(error) << "Bad url, could not extract hostname: " << maskSecrets(url);
    return false;
  }
  driverDescriptor = descriptorForHost(context, host);
  switch (kind) {
    // The braces give each case its own scope; without them a later case label would jump past the
    // initialisation of these locals, which does not compile.
    case RequestKind::DEVICE_REQUEST: {
      DeviceRequestTask task(url, context);
      const bool ok = task.run();
      task.isDone();
      // The task must still be alive here, as the success command works from its query instance;
      // on failure the code and text are read from the same task.
      if (ok) return DeviceRequestSuccessCommand().execute(context, task.queryInstance());
      return handleError(context, task.errorCode(), task.errorText());
    }
    case RequestKind::SHOW_FORM: {
      ShowFormCommand command;
      return runCompleted(context, command);
    }
    case RequestKind::SHOW_TEMPLATE: {
      ShowTemplateCommand command;
      return runCompleted(context, command);
    }
    case RequestKind::SHOW_STATIC_DATA: {
      ShowStaticDataCommand command;
      return runCompleted(context, command);
    }
    case RequestKind::SHOW_QUERY_LIST: {
      ShowQueryListCommand command;
      return runCompleted(context, command);
    }
    // Leaves the switch for the error page below, which the handled kinds never reach because they
    // return.
    case RequestKind::UNKNOWN_REQUEST:
      break;
  }
  std::string path;
  // The error page names the path alone; the whole URL stands in when no path can be extracted.
  if (!urlGetPath(url, path, false)) path = url;
  context.showError(QUERY_MODEL_NO_SUCH_REQUEST, path, std::string(), std::string());
  return true;
}

// Shared last step of the four kinds that need no device task. The driver is looked up again just
// before the command runs, and if it is gone by now the error page counts as the answer.
bool UTarvoControllerImpl::runCompleted(MagicContext& context, RequestCompleteCommand& command) {
  if (!driverOrReport(context)) return true;
  return command.execute(context);
}

bool UTarvoControllerImpl::handleError(MagicContext& context, std::int32_t error,
                                       const std::string& text) {
  TLOG(trace) << "Handling error, ending active request ec " << error << "(" << text << ")";
  context.showError(error, text, std::string(), std::string());
  return true;
}

UTarvoController::UTarvoController(std::shared_ptr<SessionInterface> session,
                                   std::shared_ptr<void> first, std::shared_ptr<void> second)
    : impl_(std::make_unique<UTarvoControllerImpl>(std::move(session), std::move(first),
                                                   std::move(second))) {}

UTarvoController::~UTarvoController() { TLOG(trace) << "UTarvoController dtor"; }

bool UTarvoController::execute(MagicContext& context) { return impl_->execute(context); }

// Both factories must be registered before the code that calls them can reach this controller or
// the bundle look-up.
void registerDeviceWebUi() {
  MagicHandler::setDeviceControllerFactory([](const std::shared_ptr<SessionInterface>& session) {
    return std::unique_ptr<MagicCommand>(new UTarvoController(session));
  });
  registerHtmlDDManagerFactory([](const std::string& url, std::string& fileUrl) {
    // A new MagicSkinFiles is made for each call because an instance reads folder states only
    // once; a kept one would go on using old states after a skin changed.
    return MagicSkinFiles().defaultHtmlDdBundleUrl(url, fileUrl);
  });
}

}  // namespace tarvo
