/*
 * Builds, converts and prints the variant-backed template values, and turns text into 64-bit
 * integers and back. An Object's kind is simply the index of the alternative held in value_, so
 * replacing the content changes the kind. The mutable accessors use this to convert on demand,
 * except for tokens, which throw instead. The number functions stand apart and share no state with
 * Object.
 */
#include "app/client/impl/tpt/object.h"

namespace TPT {

Object::Object(int type) {
  // Each case must match the order of value_'s alternatives, since type() casts the variant index
  // to Type.
  switch (type) {
    case NONE:
      break;
    case SCALAR:
      value_.emplace<std::string>();
      break;
    case ARRAY:
      value_.emplace<Array>();
      break;
    case HASH:
      value_.emplace<Hash>();
      break;
    case TOKEN:
      value_.emplace<TemplateToken>();
      break;
    default:
      throw tptexception("Invalid object type");
  }
}

std::string& Object::text() {
  // Conversion destroys the old content, so references into it dangle; a scalar keeps its text.
  if (type() != SCALAR) value_.emplace<std::string>();
  return std::get<std::string>(value_);
}

Object::Array& Object::array() {
  if (type() != ARRAY) value_.emplace<Array>();
  return std::get<Array>(value_);
}

Object::Hash& Object::hash() {
  if (type() != HASH) value_.emplace<Hash>();
  return std::get<Hash>(value_);
}

TemplateToken& Object::token() {
  if (type() != TOKEN) throw tptexception("Object is not a token");
  return std::get<TemplateToken>(value_);
}

const TemplateToken& Object::token() const {
  if (type() != TOKEN) throw tptexception("Object is not a token");
  return std::get<TemplateToken>(value_);
}

bool Object::writtenView(std::string_view& out) const {
  switch (type()) {
    case NONE:
      out = "[ERROR]";
      return true;
    case SCALAR:
      // Only this view points into the object; the bracketed words are literals.
      out = std::get<std::string>(value_);
      return true;
    case ARRAY:
      out = "[ARRAY]";
      return true;
    case HASH:
      out = "[HASH]";
      return true;
    case TOKEN:
      break;
  }
  out = std::string_view();
  return false;
}

bool Object::written(std::string& out) const {
  std::string_view view;
  const bool ok = writtenView(view);
  out.assign(view.data(), view.size());
  return ok;
}

std::int64_t integerValue(const std::string& text) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  // Unsigned arithmetic wraps without undefined behaviour; the result is its two's complement.
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] != '\0'; ++i) {
    // Bytes from 0x80 up are negative here, and "1a" gives 1 * 10 + 49 = 59.
    const std::int64_t digit = static_cast<std::int64_t>(static_cast<signed char>(text[i])) - 48;
    value = value * 10u + static_cast<std::uint64_t>(digit);
  }
  if (negative) value = 0u - value;
  return static_cast<std::int64_t>(value);
}

std::int64_t atolValue(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // One sign at most is consumed, so "+-5" yields 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<std::int64_t>(value);
}

std::string decimalText(std::int64_t value) {
  if (value == 0) return "0";
  // Negating as unsigned also covers the minimum, whose magnitude exceeds int64_t.
  std::uint64_t magnitude =
      value < 0 ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // Filled from the end backwards; 19 digits and a sign fit.
  char digits[24];
  std::size_t n = sizeof digits;
  while (magnitude != 0) {
    digits[--n] = static_cast<char>('0' + magnitude % 10u);
    magnitude /= 10u;
  }
  if (value < 0) digits[--n] = '-';
  return std::string(digits + n, sizeof digits - n);
}

}  // namespace TPT
