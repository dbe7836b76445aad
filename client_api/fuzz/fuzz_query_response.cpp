// Fuzzes response decoding with any reply bytes against models with scalars, raw values and
// nested lists (the first byte picks the model). No read goes past the reply; a decoded reply
// prints as JSON, and (for models without float or double, whose decoding rounds) its values
// encode back to exactly the bytes they were read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/client/impl/utarvo/query_instance.h"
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
  const auto model = fuzzmodels::model(data[0]);
  const std::vector<std::uint8_t> reply(data + 1, data + size);
  // Up to 65535 empty records come from two bytes; counts beyond 1024 take the same path, only
  // slower.
  if (model->name == "empties.json" && reply.size() >= 2 && ((reply[0] << 8) | reply[1]) > 1024) {
    return 0;
  }
  tarvo::QueryInstance query(model);
  tarvo::IBuffer in(reply);
  const bool decoded = query.response().decode(in);
  check(in.used() <= reply.size());
  const std::string json = query.toJSONString();
  check(!json.empty());
  if (!decoded || model->name == "reals.json") return 0;

  std::vector<std::uint8_t> again(in.used() + 1, 0xEE);
  tarvo::OBuffer out(again.data(), in.used());
  check(query.response().encode(out));
  check(out.used() == in.used());
  check(std::equal(again.begin(), again.begin() + in.used(), reply.begin()));
  return 0;
}
