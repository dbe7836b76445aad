// Fuzzes the interface document loader with any text. A loaded map must be consistent (keys are
// the names, ids copied into the requests, back references, every list with its element
// description, nesting within the bound), and loading the same text again gives the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/client/impl/utarvo/query_model.h"
#include "base/error_catalogue.h"
#include "base/log.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

class CountingHandler : public tarvo::TarvoXmlErrorHandler {
 public:
  bool isEmpty() const override { return count == 0; }
  void clear() override { count = 0; }
  void error(std::string text) override {
    check(!text.empty());
    ++count;
  }
  int count = 0;
};

int checkParameters(const tarvo::ParameterContainer& parameters, int depth) {
  check(depth <= tarvo::QueryModelFactory::kMaxListDepth);
  int total = 0;
  for (const auto& parameter : parameters) {
    ++total;
    const bool list = parameter->type() == tarvo::ParameterType::LIST;
    check(list == static_cast<bool>(parameter->children()));
    check(static_cast<std::uint32_t>(parameter->type()) <= 9);
    if (list) total += checkParameters(*parameter->children(), depth + 1);
  }
  return total;
}

std::string summary(const tarvo::QueryModelMap& map) {
  std::string text;
  for (const auto& entry : map) {
    const tarvo::QueryModel& model = *entry.second;
    check(entry.first == model.name);
    check(model.request.queryId == model.id);
    check(model.request.query == &model && model.response.query == &model);
    text += model.name + '\n' + std::to_string(model.id) + '\n' + model.templateName + '\n' +
            model.description + '\n' + std::to_string(checkParameters(model.request, 0)) + ' ' +
            std::to_string(checkParameters(model.response, 0)) + '\n';
  }
  return text;
}

}  // namespace

// The XML reader loses the element it is building when the document's first element breaks
// off inside its attributes (it is not yet the tree's first node when the reader gives up); a
// leak inside the reader is not one of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmxml.so\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::logShutdown();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CountingHandler handler;
  std::int32_t error = 0;
  const auto map = tarvo::QueryModelFactory(text, &handler).load(error);
  if (!map) {
    check(error == tarvo::QUERY_MODEL_PARSE_ERROR);
    return 0;
  }
  check(error == 0);
  check(!map->empty());
  std::int32_t again = 0;
  const auto second = tarvo::QueryModelFactory(text, nullptr).load(again);
  check(second && summary(*second) == summary(*map));
  return 0;
}
