// Fuzzes response decoding with any reply bytes against models with scalars, raw values and
// nested lists (the first byte picks the model). No read goes past the reply; no reply builds
// more than kMaxEmptyRecords records without parameters; a decoded reply prints as JSON, and
// (for models without float or double, whose decoding rounds) its values encode back to
// exactly the bytes they were read from.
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

// Up to 65535 empty records come from two bytes; counts beyond 1024 take the same paths as
// smaller ones, only slower, so inputs stating one are passed over. The bound on empty records
// per reply is still reached through many smaller counts in the nested model.
bool hasLargeEmptyCount(const std::string& name, const std::vector<std::uint8_t>& reply) {
  const auto countAt = [&](std::size_t pos) { return (reply[pos] << 8) | reply[pos + 1]; };
  if (name == "empties.json") return reply.size() >= 2 && countAt(0) > 1024;
  if (name == "nested_empties.json") {
    // Row count, then per row: k (1 byte), count of empty records (2 bytes).
    for (std::size_t pos = 3; pos + 2 <= reply.size(); pos += 3) {
      if (countAt(pos) > 1024) return true;
    }
  }
  return false;
}

// The records without parameters in a decoded record, at any depth.
std::size_t emptyRecords(const tarvo::ParameterInstanceContainer& record) {
  std::size_t count = 0;
  for (const auto& value : record.values()) {
    const auto* list = dynamic_cast<const tarvo::ParameterInstanceList*>(value.get());
    if (list == nullptr) continue;
    for (const auto& element : list->elements()) {
      count += element->values().empty() ? 1 : emptyRecords(*element);
    }
  }
  return count;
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
  if (hasLargeEmptyCount(model->name, reply)) return 0;
  tarvo::QueryInstance query(model);
  tarvo::IBuffer in(reply);
  const bool decoded = query.response().decode(in);
  check(in.used() <= reply.size());
  const std::size_t records = emptyRecords(query.response());
  check(records <= tarvo::kMaxEmptyRecords);
  // Printing and encoding thousands of empty records takes the same paths as a few, only slower.
  if (records > 1024) return 0;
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
