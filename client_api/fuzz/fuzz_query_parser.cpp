// Fuzzes the query parser from query string to bound instance against models with scalars,
// reals, raw values and nested lists. The first byte's low seven bits pick the model, its high
// bit whether the text goes after "json=" or stands as name=value pairs. Every refusal is one of
// the parser's catalogue codes with a message; every bound request encodes, and its encoding
// decodes back through the same model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/client/impl/utarvo/query_parser.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "query_fuzz_models.h"
#include "util/buffer.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::logShutdown();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto model = fuzzmodels::model(data[0] & 0x7F);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string queryString = (data[0] & 0x80) != 0 ? "json=" + text : text;

  static const tarvo::QueryParser parser;
  std::int32_t error = tarvo::OK;
  std::string message;
  const auto query = parser.parse(queryString, {}, model, error, message);
  if (!query) {
    check(error == tarvo::QUERY_MODEL_PARSE_ERROR || error == tarvo::QUERY_JSON_PARSE_ERROR ||
          error == tarvo::QUERY_MODEL_MISSING_PARAMETER ||
          error == tarvo::QUERY_MODEL_PARAMETER_PARSE_ERROR);
    check(!message.empty());
    return 0;
  }
  check(error == tarvo::OK && message.empty());
  check(query->request().values().size() == model->request.size());

  // Every byte of input gives at most a few bytes of body; the defaults add a few more.
  std::vector<std::uint8_t> body(64 + 4 * size);
  tarvo::OBuffer out(body.data(), body.size());
  check(query->request().encode(out));
  tarvo::IBuffer in(body.data() + 4, out.used() - 4);
  tarvo::ParameterInstanceContainer decoded(&model->request);
  check(decoded.decode(in));
  check(in.remaining() == 0);
  query->toJSONString();
  return 0;
}
