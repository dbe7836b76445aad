// Fuzzes the STUN decoder and the address accessors with any datagram. A decoded message must
// re-encode to a message that decodes to the same attributes (padding is the only freedom).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "util/stun/stun_utils.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo::stun::StunMessage message;
  if (!message.decode(data, size)) {
    check(size < 20);
    return 0;
  }
  (void)tarvo::stun::getMappedAddress(message);
  (void)tarvo::stun::getXorMappedAddress(message);
  (void)tarvo::stun::getChangedAddress(message);
  for (const tarvo::stun::StunAttribute& attribute : message.attributes) {
    (void)tarvo::stun::decodeAddress(attribute);
    (void)tarvo::stun::decodeXorAddress(attribute, message);
  }
  // Datagrams are at most 1500 bytes, far below the encoder's 16-bit limits.
  if (size > 1500) return 0;
  tarvo::stun::StunMessage again;
  check(again.decode(message.encode()));
  check(again.messageType == message.messageType);
  check(again.magicCookie == message.magicCookie);
  check(again.transactionId == message.transactionId);
  check(again.attributes.size() == message.attributes.size());
  for (std::size_t i = 0; i < message.attributes.size(); ++i) {
    check(again.attributes[i].type == message.attributes[i].type);
    check(again.attributes[i].value == message.attributes[i].value);
  }
  return 0;
}
