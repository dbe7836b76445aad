// Fuzzes the text form of every parameter type (the first byte picks the type and the hex
// flag). A text that binds prints as a text that binds to the same value; the value encodes,
// and decodes back to the same text (float and double: to the value without its fraction); a
// JSON string binds exactly when the text does.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <json/value.h>

#include "app/client/impl/utarvo/query_instance.h"
#include "base/log.h"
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
  const auto type = static_cast<tarvo::ParameterType>(data[0] % 10);
  const bool hex = (data[0] & 0x80) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto model = std::make_shared<const tarvo::ParameterModel>(
      "p", type, "", hex, std::make_shared<const tarvo::ParameterContainer>());

  const auto value = tarvo::createParameterInstance(model);
  const bool bound = value->fromString(text);
  std::int32_t error = 0;
  std::string message;
  check(tarvo::createParameterInstance(model)->fromJSON(Json::Value(text), error, message) ==
        bound);
  if (!bound) return 0;
  check(type != tarvo::ParameterType::LIST);

  const std::string printed = value->toString();
  const auto reread = tarvo::createParameterInstance(model);
  check(reread->fromString(printed));
  check(reread->toString() == printed);

  std::vector<std::uint8_t> wire(70000);
  tarvo::OBuffer out(wire.data(), wire.size());
  check(value->encode(out));
  tarvo::IBuffer in(wire.data(), out.used());
  const auto decoded = tarvo::createParameterInstance(model);
  check(decoded->decode(in) && in.remaining() == 0);
  if (type == tarvo::ParameterType::FLOAT || type == tarvo::ParameterType::DOUBLE) {
    const double whole = std::trunc(value->toJSON().asDouble());
    const double back = decoded->toJSON().asDouble();
    // A float above 2^24 may round to a neighbour when the integer is read back.
    check(back == whole ||
          (type == tarvo::ParameterType::FLOAT && std::fabs(back - whole) <= whole * 1e-7));
  } else {
    check(decoded->toString() == printed);
  }
  return 0;
}
