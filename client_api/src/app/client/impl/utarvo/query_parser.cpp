/*
 * Binds one request's input to a model in three stages: the query string and the caller's pairs
 * are merged into one map, the map is checked for a "json" entry, and the values go into a fresh
 * QueryInstance. A "json" entry binds the whole request at once, otherwise a loop binds parameter
 * by parameter. QueryParser forwards to an implementation without fields, and the JSON reader is
 * kept per thread, so parallel calls share no changing state here.
 */
#include "app/client/impl/utarvo/query_parser.h"

#include <json/reader.h>

#include "base/error_catalogue.h"
#include "base/log.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

class QueryParserImpl {
 public:
  std::shared_ptr<QueryInstance> parse(const std::string& queryString,
                                       const ParameterMap& parameters,
                                       const std::shared_ptr<const QueryModel>& model,
                                       std::int32_t& error, std::string& message) const {
    // Must come first: the steps below read the model's request and name without another check.
    if (!model) {
      error = QUERY_MODEL_NO_SUCH_REQUEST;
      message = "No query model for the request";
      return nullptr;
    }
    // The query string's values, and the given ones it does not name.
    ParameterMap pairs;
    // Points at the caller's map, so nothing is copied unless a query string has to be merged in.
    const ParameterMap* given = &parameters;
    if (!queryString.empty()) {
      if (!parseQueryString(queryString, pairs)) {
        error = QUERY_MODEL_PARSE_ERROR;
        message = "Could not parse parameter string " + queryString;
        return nullptr;
      }
      // insert leaves an existing key alone, which is what lets the query string win: with "a=1"
      // in the query and a=2 in parameters, a stays 1.
      for (const auto& pair : parameters) pairs.insert(pair);
      given = &pairs;
    } else if (parameters.empty() && !model->request.empty()) {
      // Reached only without any input, and defaults are not consulted. A request that takes no
      // parameters passes by this branch and ends as an instance with an empty request.
      const std::size_t count = model->request.size();
      error = QUERY_MODEL_MISSING_PARAMETER;
      message = "No parameters specified for request <b>'" + model->name +
                "'</b>, although it requires " + std::to_string(count) + " parameter" +
                (count > 1 ? "s" : "");
      return nullptr;
    }

    const ParameterMap& values = *given;
    auto instance = std::make_shared<QueryInstance>(model);
    const auto json = values.find("json");
    // Once "json" is present the other pairs are not looked at, even if they name request
    // parameters.
    if (json != values.end()) {
      // Reader defaults: comments, any root, text after the first value ignored, last
      // duplicate key wins. A reader is made once per thread: making one reads its settings
      // anew, and it resets itself for each text.
      static const Json::CharReaderBuilder builder;
      thread_local const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      Json::Value root;
      std::string errors;
      const std::string& text = json->second;
      if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        TLOG(error) << "error parsing json doc";
        error = QUERY_JSON_PARSE_ERROR;
        message = errors;
        return nullptr;
      }
      // On refusal fromJSON has been handed error and message to fill in, so nothing is set here.
      if (!instance->fromJSON(root, error, message)) return nullptr;
      return instance;
    }

    // Walks the model, not the input, so values are appended in wire order however the caller
    // ordered them. Pairs the model does not name are ignored.
    for (const auto& parameter : model->request) {
      const std::string& name = parameter->name();
      const auto given = values.find(name);
      const bool useDefault = given == values.end();
      // An empty default counts as no default. A value given as empty text is still a given value:
      // it goes to fromString and is not replaced by the default.
      if (useDefault && parameter->defaultValue().empty()) {
        error = QUERY_MODEL_MISSING_PARAMETER;
        message = "Missing parameter <b>" + name + "</b> for request '" + model->name + "'";
        return nullptr;
      }
      const std::string& text = useDefault ? parameter->defaultValue() : given->second;
      std::shared_ptr<ParameterInstance> value = createParameterInstance(parameter);
      if (!value->fromString(text)) {
        error = QUERY_MODEL_PARAMETER_PARSE_ERROR;
        message = std::string(useDefault ? "Could not parse default parameter <b>"
                                         : "Could not parse parameter <b>") +
                  name + "</b> (=" + text + ") as type " + parameterTypeName(parameter->type());
        return nullptr;
      }
      // Appended only after the text was accepted, so each position in the request matches the
      // same position in the model.
      instance->request().append(std::move(value));
    }
    return instance;
  }
};

QueryParser::QueryParser() : impl_(std::make_unique<QueryParserImpl>()) {}

QueryParser::~QueryParser() = default;

std::shared_ptr<QueryInstance> QueryParser::parse(const std::string& queryString,
                                                  const ParameterMap& parameters,
                                                  const std::shared_ptr<const QueryModel>& model,
                                                  std::int32_t& error, std::string& message) const {
  return impl_->parse(queryString, parameters, model, error, message);
}

}  // namespace tarvo
