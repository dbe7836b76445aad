// The commands that answer a classified device URL (see utarvo_request_classifier.h): the
// result page of a device query that has run, a query's input form, a query's page template,
// a file of the device's HTML driver and the driver's index page or query list. Each execute
// is true when a response (an error page included) was produced, false when none was.
#pragma once

#include <memory>
#include <string>

namespace tarvo {

class MagicContext;
class QueryInstance;

class RequestCompleteCommand {
 public:
  virtual ~RequestCompleteCommand() = default;
  virtual bool execute(MagicContext& context) = 0;
};

// The answer of a device query: the instance's JSON (as "text/html; charset=utf-8") for a JSON
// response, the query's own template when the driver has it, else the automatic view.
class DeviceRequestSuccessCommand {
 public:
  virtual ~DeviceRequestSuccessCommand() = default;
  virtual bool execute(MagicContext& context, const std::shared_ptr<QueryInstance>& instance);
};

// The automatic input form of the query ("show_form.tpt").
class ShowFormCommand : public RequestCompleteCommand {
 public:
  bool execute(MagicContext& context) override;
};

// The query's own template with empty values, or the automatic form when it has none. A name
// that is no query of the driver renders the driver's static template path + ".tpt" instead.
class ShowTemplateCommand : public RequestCompleteCommand {
 public:
  bool execute(MagicContext& context) override;
};

// A file of the driver's static folder: a ".tpt" file is rendered, anything else sent.
class ShowStaticDataCommand : public RequestCompleteCommand {
 public:
  bool execute(MagicContext& context) override;
};

// The driver's index page ("index.tpt", "index.html", "index.htm"), else the list of its
// queries ("list_queries.tpt" with "query_map").
class ShowQueryListCommand : public RequestCompleteCommand {
 public:
  bool execute(MagicContext& context) override;
  // The first index file present in `folder`.
  static bool findIndexFile(const std::string& folder, std::string& name);
};

}  // namespace tarvo
