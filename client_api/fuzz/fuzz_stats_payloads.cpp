// Fuzzes the decoders of the statistics payloads: the three item lists (SYSTEM_INFO,
// STREAM_STATS, CONNECTION_INFO) and the five fixed layouts (0x42-0x46). The first byte picks
// the payload type; the rest is the payload body. Checks that malformed items never read past
// the body, that an item list's encoding decodes to the same items (encoding again gives the
// same bytes, its length field and length() agree), and that a valid fixed layout re-encodes
// its fields.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "base/log.h"
#include "comm/packet/payload.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_stream_stats.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payloadstats.h"
#include "util/buffer.h"

namespace {

using tarvo::Payload;
using tarvo::PayloadType;

void check(bool condition) {
  if (!condition) abort();
}

const std::uint8_t kTypes[] = {PayloadType::SYSTEM_INFO,      PayloadType::STREAM_STATS,
                               PayloadType::CONNECTION_INFO,  PayloadType::STATS,
                               PayloadType::CONNECT_STATS,    PayloadType::RENDEZVOUS_STATS,
                               PayloadType::CONNECTION_STATS, PayloadType::ATTACH_STATS};

std::vector<std::uint8_t> withHeader(std::uint8_t type, const std::uint8_t* body, std::size_t n) {
  std::vector<std::uint8_t> out = {type, 0, static_cast<std::uint8_t>((n + 4) >> 8),
                                   static_cast<std::uint8_t>((n + 4) & 0xFF)};
  out.insert(out.end(), body, body + n);
  return out;
}

std::shared_ptr<Payload> decode(const std::vector<std::uint8_t>& bytes) {
  tarvo::IBuffer in(bytes);
  std::shared_ptr<Payload> payload = Payload::create(in, nullptr);
  check(payload != nullptr);
  check(in.remaining() == 0);
  return payload;
}

std::vector<std::uint8_t> encoded(const Payload& payload) {
  std::vector<std::uint8_t> out(payload.length() + 16);
  tarvo::OBuffer buffer(out.data(), out.size());
  check(payload.encode(buffer));
  out.resize(buffer.used());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::logShutdown();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 0xFFFF - 4) return 0;
  const std::uint8_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  const std::vector<std::uint8_t> input = withHeader(type, data + 1, size - 1);
  std::shared_ptr<Payload> payload = decode(input);
  check(payload->type() == type);

  auto list = std::dynamic_pointer_cast<tarvo::PayloadStatsItemList>(payload);
  if (list) {
    check(payload->isValid());
    std::size_t itemBytes = 0;
    for (const auto& item : list->items()) {
      check(item->length() == 3 || item->length() == 4 || item->length() == 6);
      itemBytes += item->length();
      item->name();
      item->toJson();
    }
    // Items never take more bytes than the body had.
    check(itemBytes <= size - 1);
    const std::vector<std::uint8_t> first = encoded(*payload);
    check(first.size() == payload->length());
    check(((first[2] << 8) | first[3]) == static_cast<int>(first.size()));
    std::shared_ptr<Payload> again = decode(first);
    auto againList = std::dynamic_pointer_cast<tarvo::PayloadStatsItemList>(again);
    check(againList && againList->items().size() == list->items().size());
    for (std::size_t i = 0; i < list->items().size(); ++i) {
      check(againList->items()[i]->name() == list->items()[i]->name());
      check(againList->items()[i]->toJson() == list->items()[i]->toJson());
    }
    check(encoded(*again) == first);
    return 0;
  }

  // Fixed layouts: a valid payload re-encodes its fields; the version byte of 0x44-0x46 is 1.
  if (payload->isValid()) {
    const std::vector<std::uint8_t> out = encoded(*payload);
    check(out.size() <= input.size());
    check(std::equal(out.begin() + 4, out.end(), input.begin() + 4));
  }
  return 0;
}
