// Fills the page variables of a device page from a query model and a query instance, builds
// the rows of the automatic form and result views, and renders a built-in template or a
// query's own template from the device's driver folder. One helper serves one command's
// execute on the request's thread.
#pragma once

#include <memory>
#include <string>

namespace tarvo {

class HtmlDeviceDriverDescriptor;
class MagicContext;
class QueryInstance;
struct QueryModel;

class RenderingHelper {
 public:
  explicit RenderingHelper(MagicContext& context) : context(&context) {}

  // "_query", "_description", "_email" (empty unless the session is active), "_hw_version" and
  // "_connection_type" (only with a cached connection to the host), "_host". False without a
  // model, or without a host in the URL (the earlier variables stay set).
  bool setCommonVariables(const std::shared_ptr<const QueryModel>& model);
  // "_host"; false when the URL has none.
  bool setHostVariable();
  // "input_rows" (one row per request parameter; empty without any) and "show_legend" = "duda"
  // when there is a row; also the common variables. False without a model.
  bool setInputFields(const std::shared_ptr<const QueryModel>& model);
  // One variable per response parameter, "_RESPONSE" and "_REQUEST" (maps of name to value
  // text; empty without an instance). Always true.
  bool setResponseVariables(const std::shared_ptr<QueryInstance>& instance);
  // "output_rows" (one row per response parameter) and the common variables. Always true.
  bool setOutputRows(const std::shared_ptr<QueryInstance>& instance);
  // Renders the built-in template of the request's skin; always true.
  bool renderTemplate(const std::string& name);
  // Renders the driver's template `name` (device bundles' templates as they are). False when
  // its path cannot be formed or is not a safe name.
  bool renderUserView(const std::string& name);

 private:
  MagicContext* context;
};

// The path of a query's template below the device's driver folder (data directory +
// "/html_dd/" + host + "/tarvo/" + name); false when the data directory or the folder cannot be
// had, or when `templateName` is no safe relative path. Whether the file exists is not checked.
bool userTemplatePath(const std::string& url, const std::string& templateName, std::string& path);

// The driver descriptor of the device: from what its cached connection announced (version and
// driver location), else the default one (with a warning).
std::shared_ptr<HtmlDeviceDriverDescriptor> descriptorForHost(MagicContext& context,
                                                              const std::string& host);

// The HTML rows of the automatic views; names and values are HTML-escaped.
std::string inputFormRow(const std::string& name, const std::string& typeName);
std::string outputRow(const std::string& name, const std::string& value);

}  // namespace tarvo
