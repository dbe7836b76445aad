/*
 * Moves data from a query model, a query instance and the session's cached device connection into
 * the request's page variables, and picks the template that shows them. The setters write to the
 * variables of one shared context, so they must run before the render call, and a later setter
 * overwrites an equal name. Paths of driver templates are formed in one place, which checks the
 * name before joining it to a folder.
 */
#include "app/client/impl/magic/utarvo/utarvo_rendering_helper.h"

#include <map>

#include "app/client/impl/html_dd/html_dd_descriptor.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/tpt/builtin_functions.h"
#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/query_model.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

// Null when the request has no session, the session has no connection cache, or the cache yields
// nothing for the host; callers treat these cases alike.
std::shared_ptr<UTarvoConnectionWrapperInterface> cachedConnection(MagicContext& context,
                                                                   const std::string& host) {
  const std::shared_ptr<SessionInterface> session = context.session();
  if (!session) return nullptr;
  const std::shared_ptr<UTarvoConnectionManager> cache = session->getUTarvoConnectionManager();
  return cache ? cache->getConnection(host) : nullptr;
}

}  // namespace

// Names come from the device's driver and values from the device: both are text, never markup.
std::string inputFormRow(const std::string& name, const std::string& typeName) {
  // The same escaped name serves the label's target, the input's id and the field name, which ties
  // the label to its input and makes the form post the value under the parameter's name.
  const std::string label = TPT::htmlEscape(name);
  return "<tr><td><label class=\"labelTemplate\" for=\"" + label + "\">" + label + "*" + " (" +
         TPT::htmlEscape(typeName) + ")</label></td>" + "<td><input type=\"text\" id=\"" + label +
         "\" name=\"" + label + "\" " + "class=\"inputTemplate\"/></td></tr>\n";
}

std::string outputRow(const std::string& name, const std::string& value) {
  return "<tr><td>" + TPT::htmlEscape(name) + "</td>" + "<td><b>" + TPT::htmlEscape(value) +
         "</b></td></tr>\n";
}

bool RenderingHelper::setCommonVariables(const std::shared_ptr<const QueryModel>& model) {
  if (!model) {
    TLOG(error) << "internal error: query empty";
    return false;
  }
  MagicVariables& vars = context->variables();
  vars.set("_query", model->name);
  vars.set("_description", model->description);
  const std::shared_ptr<SessionInterface> session = context->session();
  vars.set("_email", session && session->isActive() ? session->getEmail() : std::string());
  std::string host;
  // The host is needed as the key of the connection cache and for "_host", so a URL without one
  // ends here with the query, description and e-mail already set.
  if (!urlGetHost(context->url(), host)) return false;
  // Without a cached connection the two device variables are left as they are, not set to empty,
  // so a template has to cope with their absence.
  if (const auto connection = cachedConnection(*context, host)) {
    vars.set("_hw_version", connection->getMicroVersion());
    vars.set("_connection_type", deviceConnectionKindName(connection->getConnectionType()));
  }
  vars.set("_host", host);
  return true;
}

bool RenderingHelper::setHostVariable() {
  std::string host;
  if (!urlGetHost(context->url(), host)) return false;
  context->variables().set("_host", host);
  return true;
}

bool RenderingHelper::setInputFields(const std::shared_ptr<const QueryModel>& model) {
  if (!model) {
    TLOG(warn) << "No query model to receive input field information from";
    return false;
  }
  MagicVariables& vars = context->variables();
  std::string rows;
  for (const auto& parameter : model->request) {
    // Set inside the loop so that a query without parameters leaves it alone; with three
    // parameters it is set three times to the same value and three rows are built.
    vars.set("show_legend", "duda");
    rows += inputFormRow(parameter->name(), parameterTypeName(parameter->type()));
  }
  // The result is ignored on purpose of the contract: a URL without host still gets its input
  // rows. A caller that needs the host must call setCommonVariables itself and check it, as
  // ShowFormCommand does.
  setCommonVariables(model);
  vars.set("input_rows", rows);
  return true;
}

// Response values are reachable in two ways, as a variable of their own and through the map, while
// request values appear only in their map, so a request parameter cannot replace a response value
// of the same name. If a name occurs twice in the response, the last value wins in both places.
bool RenderingHelper::setResponseVariables(const std::shared_ptr<QueryInstance>& instance) {
  MagicVariables& vars = context->variables();
  std::map<std::string, std::string> response;
  std::map<std::string, std::string> request;
  if (instance) {
    for (const auto& value : instance->response().values()) {
      const std::string text = value->toString();
      vars.set(value->model()->name(), text);
      response[value->model()->name()] = text;
    }
    for (const auto& value : instance->request().values()) {
      request[value->model()->name()] = value->toString();
    }
  }
  // Both maps are set even without an instance, which replaces any content left from an earlier
  // call.
  vars.setHash("_RESPONSE", response);
  vars.setHash("_REQUEST", request);
  return true;
}

bool RenderingHelper::setOutputRows(const std::shared_ptr<QueryInstance>& instance) {
  std::string rows;
  if (instance) {
    for (const auto& value : instance->response().values()) {
      rows += outputRow(value->model()->name(), value->toString());
    }
    // The model comes from the instance, so the common variables are skipped without one, whereas
    // "output_rows" is then set to an empty text.
    setCommonVariables(instance->model());
  }
  context->variables().set("output_rows", rows);
  return true;
}

bool RenderingHelper::renderTemplate(const std::string& name) {
  return context->renderTemplate(name);
}

bool RenderingHelper::renderUserView(const std::string& name) {
  TLOG(trace) << "renderUserView";
  std::string path;
  if (!userTemplatePath(context->url(), name, path)) return false;
  TLOG(trace) << "renderView";
  // The variables a template uses must be in the context by now. True means that rendering was
  // started with a valid path; the outcome of render() itself is not passed on.
  MagicDocument(*context, path, std::string()).render();
  return true;
}

bool userTemplatePath(const std::string& url, const std::string& templateName, std::string& path) {
  // The name is checked before it is joined to the folder, since a name that climbs out of the
  // folder would otherwise select a file elsewhere. The output path is assigned only at the end,
  // so a failed call leaves it unchanged.
  if (!MagicContext::isSafeRelativePath(templateName)) {
    TLOG(error) << "Refusing template name '" << templateName << "' of the device's driver";
    return false;
  }
  std::string dataDir;
  if (!CommonEnvironment::instance()->getUserDataDir(dataDir, Configuration::dataDirName())) {
    return false;
  }
  std::string folder;
  if (!createHtmlDeviceDriverDescriptor(url, std::string())->getTarvoDir(dataDir, folder)) {
    return false;
  }
  path = folder + "/" + templateName;
  return true;
}

// The host only selects the cached connection; the descriptor itself is built from the context's
// URL. The caller therefore has to pass the host of that same URL, or one device's version and
// driver location would be combined with another's URL.
std::shared_ptr<HtmlDeviceDriverDescriptor> descriptorForHost(MagicContext& context,
                                                              const std::string& host) {
  if (const auto connection = cachedConnection(context, host)) {
    return createHtmlDeviceDriverDescriptor(context.url(), connection->getMicroVersion(),
                                            connection->getCustomUrl());
  }
  TLOG(warn) << "No cached connection for " << host
             << " - any HTML DD override directive from device has been lost and default HTML DD "
                "will be used";
  return createHtmlDeviceDriverDescriptor(context.url(), std::string(), std::string());
}

}  // namespace tarvo
