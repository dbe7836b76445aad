// Fuzzes the parser of the portal's sign-up reply: no crash on any input, and a reply counts as
// having a status only when its first line is an optional sign and decimal digits that fit 32
// bits, which then read back as that number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/client/impl/http_client/portal_facade.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const tarvo::SignupReply reply = tarvo::parseSignupReply(body);
  if (!reply.ok) {
    check(reply.message.empty());
    return 0;
  }
  const std::string& first = reply.first;
  check(!first.empty() && first.find('\n') == std::string::npos);
  const std::size_t digits = (first[0] == '+' || first[0] == '-') ? 1 : 0;
  check(digits < first.size());
  check(first.find_first_not_of("0123456789", digits) == std::string::npos);
  check(std::stoll(first) == reply.status);
  check(reply.message.find('\n') == std::string::npos);
  return 0;
}
