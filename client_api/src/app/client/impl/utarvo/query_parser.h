// The query parser: the caller's input for one device request, bound to the query's model.
//
// Input is the query part of a device URL: either "json=" and a JSON document of the form
// {"request": {...}} (URL-encoded or not), or one name=value pair per request parameter, with
// the parameters' defaults for those not given. Every refusal is an internal error code of the
// catalogue with a message (HTML markup included, as the built-in pages show it too). Without
// state: any number of threads may parse at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/query_model.h"
#include "util/http_utils.h"

namespace tarvo {

class QueryParserImpl;

class QueryParser {
 public:
  QueryParser();
  ~QueryParser();
  QueryParser(const QueryParser&) = delete;
  QueryParser& operator=(const QueryParser&) = delete;

  // `queryString`: the URL's part after '?' (without any fragment), possibly empty.
  // `parameters`: pairs the caller already has; those of the query string replace them.
  // A new instance with its request bound, or null with `error` and `message` set:
  //   QUERY_MODEL_PARSE_ERROR            the query string does not split into pairs
  //   QUERY_MODEL_MISSING_PARAMETER      no input at all, or a parameter without value or default
  //   QUERY_JSON_PARSE_ERROR             "json" is not JSON, or does not fit the request
  //   QUERY_MODEL_PARAMETER_PARSE_ERROR  a value or default its type refuses
  // A null model gives QUERY_MODEL_NO_SUCH_REQUEST.
  std::shared_ptr<QueryInstance> parse(const std::string& queryString,
                                       const ParameterMap& parameters,
                                       const std::shared_ptr<const QueryModel>& model,
                                       std::int32_t& error, std::string& message) const;

 private:
  std::unique_ptr<QueryParserImpl> impl_;
};

}  // namespace tarvo
