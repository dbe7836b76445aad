// The values templates compute with: none, a scalar text, an array of slots, a hash ordered by
// key bytes, or a token (inside the expression evaluator only). Values are shared: an array slot
// or hash entry holds a reference, and copying an Object copies one level.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/client/impl/tpt/template_token.h"

namespace TPT {

// Misuse of the value types (never caused by template text).
class tptexception : public std::runtime_error {
 public:
  explicit tptexception(const std::string& message) : std::runtime_error(message) {}
};

// Orders keys by their bytes (unsigned), as std::less<std::string> does, deciding most pairs by
// their first byte without a call; looks up by string_view too.
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
  }
};

class Object {
 public:
  enum Type { NONE = 0, SCALAR = 1, ARRAY = 2, HASH = 3, TOKEN = 4 };
  using Ptr = std::shared_ptr<Object>;
  using Array = std::vector<Ptr>;                    // an empty pointer is an unassigned slot
  using Hash = std::map<std::string, Ptr, KeyLess>;  // looked up by string_view too

  Object() = default;
  // An empty value of the kind; a kind outside the five throws "Invalid object type".
  explicit Object(int type);
  explicit Object(std::string text) : value_(std::move(text)) {}
  explicit Object(const char* text) : value_(std::string(text)) {}
  explicit Object(TemplateToken token) : value_(std::move(token)) {}

  static Ptr scalar(std::string text = std::string()) {
    return std::make_shared<Object>(std::move(text));
  }
  static Ptr make(int type) { return std::make_shared<Object>(type); }

  Type type() const { return static_cast<Type>(value_.index()); }
  bool isScalar() const { return type() == SCALAR; }
  bool isArray() const { return type() == ARRAY; }
  bool isHash() const { return type() == HASH; }

  // The content as that kind; a value of another kind becomes an empty one of it first.
  std::string& text();
  Array& array();
  Hash& hash();
  // The token of a token value; any other kind throws "Object is not a token".
  TemplateToken& token();
  const TemplateToken& token() const;

  // Content of the right kind without conversion (callers check type() first).
  const std::string& scalarText() const { return std::get<std::string>(value_); }
  const Array& arrayValue() const { return std::get<Array>(value_); }
  const Hash& hashValue() const { return std::get<Hash>(value_); }

  // What "${...}" writes: the text, "[ARRAY]", "[HASH]" or "[ERROR]"; false for a token.
  bool written(std::string& out) const;
  // The same without a copy: the view lives as long as the value is unchanged.
  bool writtenView(std::string_view& out) const;

 private:
  std::variant<std::monostate, std::string, Array, Hash, TemplateToken> value_;
};

// The integer value of a text: an optional leading "-", then every byte up to the end (or a NUL)
// as value * 10 + (signed byte - 48), wrapping in 64 bits. No byte is rejected.
std::int64_t integerValue(const std::string& text);
// The number the C library's atol reads (leading blanks, an optional sign, digits up to the first
// other byte; 0 when there are none), wrapping in 64 bits instead of overflowing.
std::int64_t atolValue(const std::string& text);
// "0", or an optional "-" and the digits without leading zeros.
std::string decimalText(std::int64_t value);

}  // namespace TPT
