/*
 * Gives messages and automata ids their text form and their hash. Printing a message goes through
 * its virtual toString, which asks className for the dynamic type, so a derived message logs under
 * its own name. The base dispatchTo returns false, which leaves the message to the generic
 * handler.
 */
#include "framework/message.h"

#include <cctype>
#include <sstream>

#include <boost/core/demangle.hpp>

namespace {

// `r` must be 1 to 31: with 0 the right shift would be by 32, which is undefined.
std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

}  // namespace

void AutomataId::print(std::ostream& out) const { out << "AutomataId(" << toString() << ")"; }

std::string AutomataId::toString() const {
  std::ostringstream text;
  // Type 67 with two zeros gives "C:0:0", type 200 gives "0xc8:0:0". Without std::dec the two
  // values would come out in hex as well.
  if (type < 128 && std::isprint(static_cast<int>(type))) {
    text << static_cast<char>(type);
  } else {
    text << "0x" << std::hex << type << std::dec;
  }
  text << ":" << value1 << ":" << value2;
  return text.str();
}

std::ostream& operator<<(std::ostream& out, const AutomataId& id) {
  id.print(out);
  return out;
}

std::uint32_t ihash::hash32(const AutomataId& id) {
  std::uint32_t h = 0;
  // Mixing after each word makes the order count, so swapping value1 and value2 normally changes
  // the hash.
  for (std::uint32_t k : {id.type, id.value1, id.value2}) {
    k *= 0xcc9e2d51U;
    k = rotl32(k, 15);
    k *= 0x1b873593U;
    h ^= k;
    h = rotl32(h, 13);
    h = h * 5U + 0xe6546b64U;
  }
  return h;
}

Message::Message(const AutomataId& target, const AutomataId& fallback)
    : automataId_(target), zinkAId_(fallback) {}

Message::~Message() = default;

bool Message::dispatchTo(const std::shared_ptr<Message>& /*self*/,
                         const std::shared_ptr<Automata>& /*automata*/) {
  return false;
}

std::string Message::className() const { return framework_detail::className(typeid(*this)); }

std::string Message::toString() const {
  std::ostringstream text;
  text << className() << " automataId_=" << automataId_ << " zinkAId_=" << zinkAId_;
  return text.str();
}

std::ostream& operator<<(std::ostream& out, const Message& message) {
  return out << message.toString();
}

namespace framework_detail {

std::string className(const std::type_info& type) { return boost::core::demangle(type.name()); }

}  // namespace framework_detail
