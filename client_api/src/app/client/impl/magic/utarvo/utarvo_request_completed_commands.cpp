/*
 * Produces the response for each kind of device URL, by rendering a template, sending a file or
 * returning JSON. The commands first obtain the driver or query model through helpers that show an
 * error page themselves on failure; execute then returns true, because a response exists, and must
 * not write another. A query's own template is preferred, and the built-in form stands in when
 * that file does not exist. Variables go into the context before rendering, since the templates
 * read them from there.
 */
#include "app/client/impl/magic/utarvo/utarvo_request_completed_commands.h"

#include <sys/stat.h>

#include <map>
#include <vector>

#include "app/client/impl/html_dd/html_device_driver.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/magic/utarvo/utarvo_active_request_helper.h"
#include "app/client/impl/magic/utarvo/utarvo_rendering_helper.h"
#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/query_model.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/log_masking.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

constexpr const char* kShowForm = "show_form.tpt";
constexpr const char* kListQueries = "list_queries.tpt";
constexpr const char* kJsonMimeType = "text/html; charset=utf-8";
constexpr const char* kTemplateSuffix = ".tpt";

bool entryExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool endsWithTemplateSuffix(const std::string& path) {
  const std::size_t n = std::char_traits<char>::length(kTemplateSuffix);
  // The strict comparison demands a name before the suffix: "a.tpt" (5 characters against 4)
  // matches, ".tpt" alone does not.
  return path.size() > n && path.compare(path.size() - n, n, kTemplateSuffix) == 0;
}

// The URL's path without its leading '/' when it may name a file of the driver; otherwise the
// INVALID_URL page is the answer.
bool safeRelativePathOrReport(MagicContext& context, std::string& path) {
  // A URL from which no path can be taken gets the same error page as an unsafe path.
  if (urlGetPath(context.url(), path, true) && MagicContext::isSafeRelativePath(path)) return true;
  context.showError(INVALID_URL, std::string(), std::string(), std::string());
  return false;
}

// A query's template name comes from the device's bundle: one that could name a file outside
// the driver's folder is refused with the INVALID_URL page before anything is looked at.
bool safeTemplateNameOrReport(MagicContext& context, const QueryModel& model) {
  if (MagicContext::isSafeRelativePath(model.templateName)) return true;
  context.showError(INVALID_URL, std::string(), std::string(), std::string());
  return false;
}

// Renders a template file of the driver (device bundles' templates as they are).
bool renderDriverTemplate(MagicContext& context, const std::string& folder,
                          const std::string& relativePath) {
  // An empty folder would turn the path into one below the file system's root, so nothing is
  // rendered and the caller gets false.
  if (folder.empty()) return false;
  MagicDocument(context, folder + "/" + relativePath, std::string()).render();
  return true;
}

}  // namespace

// Looks the model up again from the URL instead of taking it from the instance, so the driver can
// still answer with an error page after the query has run.
bool DeviceRequestSuccessCommand::execute(MagicContext& context,
                                          const std::shared_ptr<QueryInstance>& instance) {
  if (!instance) return false;
  std::string dataDir;
  if (!CommonEnvironment::instance()->getUserDataDir(dataDir, Configuration::dataDirName())) {
    return false;
  }
  const std::shared_ptr<HtmlDeviceDriver> driver = driverOrReport(context);
  if (!driver) return true;
  // Preset so that the error page has a fitting code if the lookup yields no model and leaves the
  // status alone.
  int status = QUERY_MODEL_NO_SUCH_REQUEST;
  const std::shared_ptr<const QueryModel> model = driver->getQueryModel(context.url(), status);
  if (!model) {
    context.showError(status, std::string(), std::string(), std::string());
    return true;
  }
  // This and the path step below come before the JSON branch, so a JSON query also needs a safe
  // template name and an available data directory, although its template is not rendered.
  if (!safeTemplateNameOrReport(context, *model)) return true;
  RenderingHelper helper(context);
  if (!helper.setCommonVariables(model)) return false;
  std::string path;
  if (!userTemplatePath(context.url(), model->templateName, path)) {
    TLOG(error) << "Could not get user template path";
    return false;
  }
  if (model->response.json) {
    return context.setResponse(instance->toJSONString(), kJsonMimeType);
  }
  if (entryExists(path)) {
    helper.setResponseVariables(instance);
    return helper.renderUserView(model->templateName);
  }
  // The automatic view reuses the form's template: the input rows allow another run, and the
  // output rows show this result. The message about the absent template is set before rendering so
  // that the page can include it.
  helper.setInputFields(model);
  helper.setOutputRows(instance);
  setMissingTemplateMessage(context, path);
  return helper.renderTemplate(kShowForm);
}

bool ShowFormCommand::execute(MagicContext& context) {
  std::shared_ptr<const QueryModel> model;
  if (!queryModelOrReport(context, model)) return true;
  RenderingHelper helper(context);
  // Checked here because setInputFields ignores a failure of the common variables; a URL without
  // host thus ends with false and no page.
  if (!helper.setCommonVariables(model)) return false;
  if (!helper.setInputFields(model)) return false;
  return helper.renderTemplate(kShowForm);
}

bool ShowTemplateCommand::execute(MagicContext& context) {
  const std::shared_ptr<HtmlDeviceDriver> driver = driverOrReport(context);
  if (!driver) return true;
  int status = QUERY_MODEL_NO_SUCH_REQUEST;
  const std::shared_ptr<const QueryModel> model = driver->getQueryModel(context.url(), status);
  if (!model) {
    // No query of that name: the driver's page template path + ".tpt", when it has one.
    std::string path;
    // Only an unknown query name falls back to a page template; another status goes straight to
    // the error page. For the path "info" the file looked for is "info.tpt" in the static folder,
    // and the path is checked before the disk is touched.
    if (status == QUERY_MODEL_NO_SUCH_REQUEST && urlGetPath(context.url(), path, true) &&
        MagicContext::isSafeRelativePath(path) &&
        entryExists(driver->getStaticDir() + "/" + path + kTemplateSuffix)) {
      return renderDriverTemplate(context, driver->getStaticDir(), path + kTemplateSuffix);
    }
    context.showError(status, std::string(), std::string(), std::string());
    return true;
  }
  if (!safeTemplateNameOrReport(context, *model)) return true;
  RenderingHelper helper(context);
  if (!helper.setCommonVariables(model)) return false;
  std::string path;
  if (!userTemplatePath(context.url(), model->templateName, path)) return false;
  if (entryExists(path)) {
    MagicVariables& vars = context.variables();
    std::map<std::string, std::string> response;
    std::map<std::string, std::string> request;
    // The template is written for a result, so each name it may use is given an empty value, in
    // the same shape as setResponseVariables provides: response names as variables and in the map,
    // request names in the map only.
    for (const auto& parameter : model->response) {
      vars.set(parameter->name(), std::string());
      response[parameter->name()] = std::string();
    }
    for (const auto& parameter : model->request) request[parameter->name()] = std::string();
    // Repeated because the loop above may have blanked a common variable: a response parameter
    // named "_host" would otherwise leave the page without its host.
    helper.setCommonVariables(model);
    vars.setHash("_RESPONSE", response);
    vars.setHash("_REQUEST", request);
    return helper.renderUserView(model->templateName);
  }
  helper.setInputFields(model);
  setMissingTemplateMessage(context, path);
  return helper.renderTemplate(kShowForm);
}

bool ShowStaticDataCommand::execute(MagicContext& context) {
  std::string host;
  // The host value is not used further; the call only rejects a URL without one before the driver
  // is looked up.
  if (!urlGetHost(context.url(), host)) return false;
  const std::shared_ptr<HtmlDeviceDriver> driver = driverOrReport(context);
  if (!driver) return true;
  const std::string folder = driver->getStaticDir();
  std::string path;
  if (!safeRelativePathOrReport(context, path)) return true;
  TLOG(trace) << "Showing static data for element '" << path << "' (url '"
              << maskSecrets(context.url()) << "')";
  // Templates have to be rendered here, as sendFile would be handed their source. So "page.tpt" is
  // rendered with the context's variables, and "logo.png" is sent.
  if (endsWithTemplateSuffix(path)) return renderDriverTemplate(context, folder, path);
  return context.sendFile(folder, path);
}

bool ShowQueryListCommand::findIndexFile(const std::string& folder, std::string& name) {
  // The order is the precedence: with both "index.tpt" and "index.html" present, the template
  // wins. The name is left unchanged when none is found.
  for (const char* candidate : {"index.tpt", "index.html", "index.htm"}) {
    if (entryExists(folder + "/" + candidate)) {
      name = candidate;
      return true;
    }
  }
  TLOG(debug) << "No default file (index.{tpt|htm|html}) found in " << folder << "/";
  return false;
}

bool ShowQueryListCommand::execute(MagicContext& context) {
  std::string host;
  if (!urlGetHost(context.url(), host)) return false;
  const std::shared_ptr<HtmlDeviceDriver> driver = driverOrReport(context);
  if (!driver) return true;
  const std::string folder = driver->getStaticDir();
  std::string index;
  // The check for an empty folder keeps findIndexFile from looking for "/index.tpt" in the root of
  // the file system.
  if (!folder.empty() && findIndexFile(folder, index)) {
    // ShowStaticDataCommand takes its file from the context's URL, so that URL is replaced first;
    // for host "h" and "index.html" it becomes the protocol prefix followed by "h/index.html".
    // From here on the context no longer holds the requested URL.
    context.forceUrl(Configuration::protocolPrefix() + host + "/" + index);
    return ShowStaticDataCommand().execute(context);
  }
  RenderingHelper helper(context);
  if (!helper.setHostVariable()) return false;
  std::shared_ptr<const QueryModelMap> models;
  if (!loadInterfaceOrReport(context, models)) return true;
  std::map<std::string, std::string> queries;
  // The same as two lists in name order, for templates (a name may hold '.', which a
  // template's hash path cannot).
  std::vector<std::string> names;
  std::vector<std::string> descriptions;
  // Both lists grow in the same step, so equal positions belong together: the description at index
  // 2 is that of the name at index 2. A template that walks them relies on this.
  for (const auto& entry : *models) {
    queries[entry.first] = entry.second->description;
    names.push_back(entry.first);
    descriptions.push_back(entry.second->description);
  }
  MagicVariables& vars = context.variables();
  vars.setHash("query_map", queries);
  vars.setList("query_names", names);
  vars.setList("query_descriptions", descriptions);
  return helper.renderTemplate(kListQueries);
}

}  // namespace tarvo
