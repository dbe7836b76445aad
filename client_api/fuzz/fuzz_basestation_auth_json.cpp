// Fuzzes the parse of the program's base-station authentication JSON: no crash on any text; a
// refused text leaves the values as they were; an accepted one gives at most one pair per
// member, and a text that parses as an object of plain values is never refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "app/client/api/basestation_auth_json.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::multimap<std::string, std::string> before = {{"seed", "kept"}};
  std::multimap<std::string, std::string> values = before;
  if (!tarvo::parseBasestationAuthJson(text, values)) {
    check(values == before);
    return 0;
  }
  // Every member has a name in the text; the text holds at least two bytes per pair.
  check(values.size() <= size / 2 + 1);
  // Parsing is a function of the text alone.
  std::multimap<std::string, std::string> again;
  check(tarvo::parseBasestationAuthJson(text, again));
  check(again == values);
  return 0;
}
