/*
 * Holds the parameter values of a query and converts them between JSON, text and the binary wire
 * form. A QueryInstance owns a request and a response container; a container walks its model's
 * parameters in order and creates one instance for each through the type table. List elements are
 * containers again, so binding, encoding and decoding recurse, and one allowance of empty records
 * is passed by reference through a whole decode. Binding from JSON stores its results only after
 * every part has succeeded and container encoding rewinds the buffer on failure, while decoding
 * keeps what it had read before a failure.
 */
#include "app/client/impl/utarvo/query_instance.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "app/client/impl/utarvo/json_text_writer.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "base/log_rate_limit.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

// A raw value states its length and a list its count in a 16-bit word, so 65535 is the most either
// can announce.
constexpr std::size_t kMaxRawBytes = 0xFFFF;
constexpr std::size_t kMaxListElements = 0xFFFF;
// 2^32 and 2^64: the first values the float and double wire forms can no longer carry.
constexpr double kFloatWireLimit = 4294967296.0;
constexpr double kDoubleWireLimit = 18446744073709551616.0;

// The builder is set up once, on first use, and stays const afterwards.
std::string jsonText(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value);
}

std::string parseFailureMessage(const ParameterModel& model, const std::string& text) {
  return "Could not parse parameter <b>" + model.name() + "</b> (=" + text + ") as type " +
         parameterTypeName(model.type());
}

// Whether the wire form carries the value once its fraction is dropped: (-1, 2^32) for float,
// (-1, 2^64) for double. NaN fails both comparisons.
bool floatCarried(double value) { return value > -1.0 && value < kFloatWireLimit; }
// Both bounds are exclusive: -0.5 passes and goes out as 0, while -1.0 does not. Within them the
// cast to the unsigned wire word is defined.
bool doubleCarried(double value) { return value > -1.0 && value < kDoubleWireLimit; }

const char* const kNotCarried =
    "not carried on the wire (NaN, infinite, below 0 or beyond the unsigned range once the "
    "fraction is dropped)";

// Case-insensitive comparison with a lower-case word.
bool equalsLower(const std::string& text, std::size_t pos, const char* word) {
  std::size_t i = 0;
  for (; word[i] != '\0'; ++i) {
    if (pos + i >= text.size()) return false;
    char c = text[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  // The word must also end the text, so "inf" does not match "infinity" and classifyReal has to
  // ask for both.
  return pos + i == text.size();
}

// Like equalsLower, but more text may follow the word.
bool startsWithLower(const std::string& text, std::size_t pos, const char* word) {
  std::size_t i = 0;
  for (; word[i] != '\0'; ++i) {
    if (pos + i >= text.size()) return false;
    char c = text[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Compares directly because std::isdigit has undefined behaviour for a negative char.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Special spellings are kept apart from invalid ones so that fromString can log that the value is
// not carried instead of calling it no number.
enum class RealSpelling { number, special, invalid };

// Decimal or exponent notation, or nan, nan(chars), inf, infinity in any case; optional sign.
RealSpelling classifyReal(const std::string& text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  if (equalsLower(text, pos, "inf") || equalsLower(text, pos, "infinity") ||
      equalsLower(text, pos, "nan")) {
    return RealSpelling::special;
  }
  // The matched prefix proves the text is not empty, so back() is valid here.
  if (startsWithLower(text, pos, "nan(") && text.back() == ')') {
    // Runs from behind the opening parenthesis to the character before the last one. "nan()" has
    // nothing in between and is accepted as special.
    for (std::size_t i = pos + 4; i + 1 < text.size(); ++i) {
      const char c = text[i];
      if (!isDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '_') {
        return RealSpelling::invalid;
      }
    }
    return RealSpelling::special;
  }
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." alone does not.
  std::size_t digits = 0;
  while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
  }
  if (digits == 0) return RealSpelling::invalid;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    std::size_t exponentDigits = 0;
    while (pos < text.size() && isDigit(text[pos])) ++pos, ++exponentDigits;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (exponentDigits == 0) return RealSpelling::invalid;
  }
  // Anything left over, a trailing space included, makes the text invalid.
  return pos == text.size() ? RealSpelling::number : RealSpelling::invalid;
}

// Converts a text that classifyReal accepted as a number; false when it overflows the type
// (an underflow gives 0 or a subnormal, as a stream read does). Independent of the locale.
template <class T>
bool convertReal(const std::string& text, T& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  // std::from_chars takes a leading minus but no plus. Reading *first relies on classifyReal
  // having found at least one digit.
  if (*first == '+') ++first;
  T parsed{};
  const std::from_chars_result result = std::from_chars(first, last, parsed);
  if (result.ec == std::errc() && result.ptr == last) {
    value = parsed;
    return true;
  }
  // from_chars reports overflow and underflow with the same code, so the text is read again by a
  // stream, which fails on overflow. The classic locale keeps "." as the decimal point whatever
  // the global locale is.
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> parsed;
  if (in.fail()) return false;
  value = parsed;
  return true;
}

// A signed 64-bit decimal: optional sign, digits only.
bool parseInteger(const std::string& text, std::int64_t& value, std::string& reason) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Catches the empty text as well as a lone sign, which the loop below would take for 0.
  if (pos == text.size()) {
    reason = "not a decimal integer";
    return false;
  }
  // Accumulated as a negative number, which has the larger range.
  std::int64_t result = 0;
  for (; pos < text.size(); ++pos) {
    if (!isDigit(text[pos])) {
      reason = "not a decimal integer";
      return false;
    }
    const int digit = text[pos] - '0';
    // Tests before multiplying, since signed overflow is undefined. With the result at
    // -922337203685477580, digit 8 gives a bound of -922337203685477580 and passes, ending exactly
    // at the minimum; digit 9 gives -922337203685477579 and is refused.
    if (result < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
      reason = "beyond the signed 64-bit range";
      return false;
    }
    result = result * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart: "-9223372036854775808" is valid, but the same
    // digits without the minus are one too many and could not be negated.
    if (result == std::numeric_limits<std::int64_t>::min()) {
      reason = "beyond the signed 64-bit range";
      return false;
    }
    result = -result;
  }
  value = result;
  return true;
}

// Gives -1 for a character that is no hex digit, which callers must test before combining two
// digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Value = ParameterInstanceSimple::Value;

// One overload for each word width lets the templates below read and write any type with the same
// call; the type of the word picks the number of bytes.
bool readWire(IBuffer& in, std::uint8_t& word) { return in.readU8(word); }
bool readWire(IBuffer& in, std::uint16_t& word) { return in.readU16(word); }
bool readWire(IBuffer& in, std::uint32_t& word) { return in.readU32(word); }
bool readWire(IBuffer& in, std::uint64_t& word) { return in.readU64(word); }
bool writeWire(OBuffer& out, std::uint8_t word) { return out.writeU8(word); }
bool writeWire(OBuffer& out, std::uint16_t word) { return out.writeU16(word); }
bool writeWire(OBuffer& out, std::uint32_t word) { return out.writeU32(word); }
bool writeWire(OBuffer& out, std::uint64_t word) { return out.writeU64(word); }

// ParameterInstanceSimple branches on integer or real when it binds a value. Raw and list values
// have classes of their own.
enum class TypeKind { integer, real, raw, list };

// Everything that differs between the parameter types, one entry per type. The scalar entries
// (integer and real kinds) work on the in-memory form of ParameterInstanceSimple.
struct TypeOps {
  // Repeats the entry's position in the table so that indexedByType can check the order.
  ParameterType type;
  TypeKind kind;
  // Makes the instance class that fits the type. Unlike the conversion functions it is set in
  // every entry, because createParameterInstance calls it without a check.
  std::shared_ptr<ParameterInstance> (*create)(const std::shared_ptr<const ParameterModel>&);
  // Integer kind: signedness and the range a text value must fall in.
  bool isUnsigned;
  // fromString enforces this range. Binding a JSON number tests the 32-bit range of the type's
  // signedness instead.
  std::int64_t low;
  std::int64_t high;
  // Integer kind: keeps the low bits of a value already checked against the range.
  void (*storeInteger)(Value&, std::int64_t);
  // Real kind: binds a JSON number; false when the wire form cannot carry it.
  bool (*bindReal)(Value&, double);
  // Real kind: binds a text classifyReal took for a number; null or the reason of a refusal.
  const char* (*bindRealText)(Value&, const std::string&);
  // Both scalar kinds.
  Json::Value (*toJSON)(const Value&);
  // Plain text of the value. For reals it can differ from the JSON text, which is written from the
  // value widened to double.
  std::string (*toString)(const Value&);
  void (*writeJSON)(const Value&, JsonTextWriter&);
  bool (*decode)(IBuffer&, Value&);
  bool (*encode)(OBuffer&, const Value&);
};

// A scalar's wire word, read into its in-memory member (the other bytes of the value cleared).
template <class T, T Value::*member, class Wire>
bool decodeWire(IBuffer& in, Value& value) {
  // Read into a local first, so a failed read leaves the value as it was.
  Wire word = 0;
  if (!readWire(in, word)) return false;
  value.all = 0;
  // A numeric conversion, not a copy of bits: for a signed byte 0xFF becomes -1, and for a real
  // the word 7 becomes 7.0.
  value.*member = static_cast<T>(word);
  return true;
}

// Gives the different instance classes factories of one signature, so the table can hold them as
// plain function pointers.
template <class Instance>
std::shared_ptr<ParameterInstance> createInstance(
    const std::shared_ptr<const ParameterModel>& model) {
  return std::make_shared<Instance>(model);
}

// An integer type: T in memory, Wire (T's unsigned twin) on the wire, JsonInt in JSON.
template <class T, T Value::*member, class Wire, class JsonInt>
struct IntegerType {
  static void store(Value& value, std::int64_t number) {
    value.all = 0;
    // The cast drops the high bits, so the caller decides beforehand which range is acceptable.
    value.*member = static_cast<T>(number);
  }
  static Json::Value toJSON(const Value& value) {
    return Json::Value(static_cast<JsonInt>(value.*member));
  }
  // to_string has no overload for the 8-bit types; they are promoted to int and print as numbers,
  // not as characters.
  static std::string toString(const Value& value) { return std::to_string(value.*member); }
  static void writeJSON(const Value& value, JsonTextWriter& writer) {
    // Every integer type of the table fits in a signed 64-bit number, so one writer overload
    // serves them all.
    writer.value(static_cast<std::int64_t>(value.*member));
  }
  static bool decode(IBuffer& in, Value& value) { return decodeWire<T, member, Wire>(in, value); }
  static bool encode(OBuffer& out, const Value& value) {
    // A negative number goes out in two's complement: an INT8 of -1 is sent as 0xFF, which
    // decodeWire turns back into -1.
    return writeWire(out, static_cast<Wire>(value.*member));
  }
  // Signedness follows from the lower bound: 0 marks an unsigned type and -128 a signed one.
  static constexpr TypeOps ops(ParameterType type, std::int64_t low, std::int64_t high) {
    return {type,
            TypeKind::integer,
            &createInstance<ParameterInstanceSimple>,
            low >= 0,
            low,
            high,
            &store,
            nullptr,
            nullptr,
            &toJSON,
            &toString,
            &writeJSON,
            &decode,
            &encode};
  }
};

// A real type: T in memory, its value without the fraction as the unsigned Wire on the wire,
// printed with `digits` significant digits (as "%.<digits>g" in the C locale).
template <class T, T Value::*member, class Wire, bool (*carried)(double), int digits>
struct RealType {
  static bool bind(Value& value, double number) {
    if (!carried(number)) return false;
    const T narrowed = static_cast<T>(number);
    // Narrowing can round onto the limit. 4294967295 passes the first check as a double, but the
    // nearest float is 4294967296, which the wire word cannot hold.
    if (!carried(narrowed)) return false;
    value.all = 0;
    value.*member = narrowed;
    return true;
  }
  static const char* bindText(Value& value, const std::string& text) {
    // Converted straight to T, so a float text is not rounded once to double and then again to
    // float. The number is already in its final form, and one range check is enough.
    T number = 0;
    if (!convertReal(text, number)) {
      return sizeof(T) == sizeof(float) ? "out of range for float" : "out of range for double";
    }
    if (!carried(number)) return kNotCarried;
    value.all = 0;
    value.*member = number;
    return nullptr;
  }
  static Json::Value toJSON(const Value& value) {
    return Json::Value(static_cast<double>(value.*member));
  }
  static std::string toString(const Value& value) {
    // Nine digits for float and 17 for double are enough to read the same value back. 0.1 held as
    // a float prints as "0.100000001".
    char text[64];
    const std::to_chars_result result =
        std::to_chars(text, text + sizeof text, value.*member, std::chars_format::general, digits);
    return std::string(text, result.ptr);
  }
  static void writeJSON(const Value& value, JsonTextWriter& writer) {
    // The writer prints 17 digits of the widened value, so 0.1 held as a float appears as
    // 0.10000000149011612.
    writer.value(static_cast<double>(value.*member));
  }
  static bool decode(IBuffer& in, Value& value) { return decodeWire<T, member, Wire>(in, value); }
  static bool encode(OBuffer& out, const Value& value) {
    // Binding and decoding keep the value carried; checked again so no conversion is left
    // undefined.
    if (!carried(value.*member)) return false;
    // The cast drops the fraction: 2.75 is sent as 2, and -0.5 as 0.
    return writeWire(out, static_cast<Wire>(value.*member));
  }
  // The integer range stays 0 to 0 and is not consulted for reals; their limits come from the
  // carried check.
  static constexpr TypeOps ops(ParameterType type) {
    return {type,
            TypeKind::real,
            &createInstance<ParameterInstanceSimple>,
            false,
            0,
            0,
            nullptr,
            &bind,
            &bindText,
            &toJSON,
            &toString,
            &writeJSON,
            &decode,
            &encode};
  }
};

// Raw and list entries use the table for their factory alone. Their classes convert values
// themselves, so the remaining pointers stay null and must not be called.
template <class Instance>
constexpr TypeOps compositeOps(ParameterType type, TypeKind kind) {
  return {type,    kind,    &createInstance<Instance>,
          false,   0,       0,
          nullptr, nullptr, nullptr,
          nullptr, nullptr, nullptr,
          nullptr, nullptr};
}

using UInt8 = IntegerType<std::uint8_t, &Value::u8, std::uint8_t, Json::Int>;
using UInt16 = IntegerType<std::uint16_t, &Value::u16, std::uint16_t, Json::Int>;
using UInt32 = IntegerType<std::uint32_t, &Value::u32, std::uint32_t, Json::UInt>;
using Int8 = IntegerType<std::int8_t, &Value::i8, std::uint8_t, Json::Int>;
using Int16 = IntegerType<std::int16_t, &Value::i16, std::uint16_t, Json::Int>;
using Int32 = IntegerType<std::int32_t, &Value::i32, std::uint32_t, Json::Int>;
using Float = RealType<float, &Value::f, std::uint32_t, &floatCarried, 9>;
using Double = RealType<double, &Value::d, std::uint64_t, &doubleCarried, 17>;

// Held as 64-bit numbers so that wider input is compared without being narrowed first.
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Indexed by the type's number.
constexpr TypeOps kTypeOps[] = {
    UInt8::ops(ParameterType::UINT8, 0, 0xFF),
    UInt16::ops(ParameterType::UINT16, 0, 0xFFFF),
    UInt32::ops(ParameterType::UINT32, 0, 0xFFFFFFFFll),
    Int8::ops(ParameterType::INT8, -128, 127),
    Int16::ops(ParameterType::INT16, -32768, 32767),
    Int32::ops(ParameterType::INT32, kInt32Min, kInt32Max),
    Float::ops(ParameterType::FLOAT),
    Double::ops(ParameterType::DOUBLE),
    compositeOps<ParameterInstanceRaw>(ParameterType::RAW, TypeKind::raw),
    compositeOps<ParameterInstanceList>(ParameterType::LIST, TypeKind::list),
};

// Requires the enumerators' numbers to start at 0 and follow the order of the table.
constexpr bool indexedByType() {
  for (std::size_t i = 0; i < std::size(kTypeOps); ++i) {
    if (static_cast<std::size_t>(kTypeOps[i].type) != i) return false;
  }
  return true;
}
// An entry put in the wrong place stops the build; otherwise typeOps would hand out the functions
// of another type.
static_assert(indexedByType(), "kTypeOps is indexed by the type's number");

// These five fill the function entries of kUnknownOps, so the callers of typeOps need no null
// checks for an unknown number.
Json::Value nullJSON(const Value&) { return Json::Value(); }
std::string emptyText(const Value&) { return std::string(); }
void writeNull(const Value&, JsonTextWriter& writer) { writer.null(); }
bool refuseDecode(IBuffer&, Value&) { return false; }
bool refuseEncode(OBuffer&, const Value&) { return false; }

// A number outside the ten (no document makes one): binds as an int32, has no wire form, and
// prints as null or nothing.
constexpr TypeOps kUnknownOps = {ParameterType::INT32,
                                 TypeKind::integer,
                                 &createInstance<ParameterInstanceSimple>,
                                 false,
                                 kInt32Min,
                                 kInt32Max,
                                 &Int32::store,
                                 nullptr,
                                 nullptr,
                                 &nullJSON,
                                 &emptyText,
                                 &writeNull,
                                 &refuseDecode,
                                 &refuseEncode};

// A negative number turns into a huge index in the cast, so the single comparison sends it to the
// fallback too.
const TypeOps& typeOps(ParameterType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < std::size(kTypeOps) ? kTypeOps[index] : kUnknownOps;
}

}  // namespace

// Starts a full allowance for a decode of its own. Nested values must use the two-argument form,
// or each level would begin with a fresh allowance.
bool ParameterInstance::decode(IBuffer& in) {
  std::size_t emptyRecordsLeft = kMaxEmptyRecords;
  return decode(in, emptyRecordsLeft);
}

// ---- ParameterInstanceSimple ----

Json::Value ParameterInstanceSimple::toJSON() const {
  return typeOps(model_->type()).toJSON(value_);
}

bool ParameterInstanceSimple::fromJSON(const Json::Value& value, std::int32_t& error,
                                       std::string& message) {
  const ParameterType type = model_->type();
  const TypeOps& ops = typeOps(type);
  // Text is held to the range of the type itself, unlike a JSON number: for UINT8 the string "300"
  // is refused, while the number 300 is within 32 bits and is stored as its low byte, 44.
  if (value.isString()) {
    const std::string text = value.asString();
    if (fromString(text)) return true;
    error = QUERY_MODEL_PARAMETER_PARSE_ERROR;
    message = parseFailureMessage(*model_, text);
    return false;
  }
  // Null, arrays and objects stop here, so the code below deals with numbers and booleans.
  if (!value.isNumeric() && !value.isBool()) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Could not parse " + jsonText(value) + " as a simpletype";
    return false;
  }
  // Returns false in every case, so it can end a return statement or stand behind "||". value_ has
  // not been touched when it runs.
  const auto refuse = [&](const char* reason) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Could not bind " + jsonText(value) + " to parameter " + model_->name() +
              " of type " + parameterTypeName(type) + ": " + reason;
    return false;
  };

  if (ops.kind == TypeKind::real) {
    double number = 0;
    if (value.isBool()) {
      number = value.asBool() ? 1.0 : 0.0;
    } else if (value.isUInt64()) {
      // Asked before the signed case so that integers above the signed 64-bit maximum are
      // converted as well.
      number = static_cast<double>(value.asUInt64());
    } else if (value.isInt64()) {
      number = static_cast<double>(value.asInt64());
    } else {
      number = value.asDouble();
    }
    // bindReal stores the number only when the wire can carry it; otherwise refuse fills in the
    // error.
    return ops.bindReal(value_, number) || refuse(kNotCarried);
  }

  // The integer types take the value as a 32-bit integer of their signedness and keep its low
  // bits; a value beyond that conversion is refused.
  const char* const beyond =
      ops.isUnsigned ? "beyond the unsigned 32-bit range" : "beyond the signed 32-bit range";
  std::int64_t whole = 0;
  if (value.isBool()) {
    whole = value.asBool() ? 1 : 0;
  } else if (value.isInt64()) {
    whole = value.asInt64();
  } else if (value.isUInt64()) {
    // An integer that does not fit the signed 64-bit form lies beyond both 32-bit ranges, so no
    // further comparison is needed.
    return refuse(beyond);
  } else {
    // Drops the fraction before the range tests: 3.9 binds as 3, and -0.5 becomes 0 and is
    // accepted even for an unsigned type.
    const double truncated = std::trunc(value.asDouble());
    // Written as a negated "inside" test so that NaN, which fails both comparisons, is refused.
    // The upper bound is exclusive because 2^63 itself does not fit, and casting it would be
    // undefined.
    if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
      return refuse(beyond);
    }
    whole = static_cast<std::int64_t>(truncated);
  }
  if (ops.isUnsigned) {
    // Tested on the 64-bit number; after the cast in storeInteger a negative value would look like
    // a large positive one.
    if (whole < 0) return refuse("negative value for an unsigned type");
    if (whole > 0xFFFFFFFFll) return refuse(beyond);
  } else if (whole < kInt32Min || whole > kInt32Max) {
    return refuse(beyond);
  }
  ops.storeInteger(value_, whole);
  return true;
}

// Changes value_ only on success. The reason for a refusal goes to the log, while fromJSON gives
// its caller a general parse message.
bool ParameterInstanceSimple::fromString(const std::string& text) {
  const ParameterType type = model_->type();
  const TypeOps& ops = typeOps(type);
  std::string reason;
  if (ops.kind == TypeKind::integer) {
    std::int64_t number = 0;
    if (parseInteger(text, number, reason)) {
      // The narrow range applies here: "255" binds to UINT8 and "256" is out of range.
      if (number >= ops.low && number <= ops.high) {
        ops.storeInteger(value_, number);
        return true;
      }
      reason = std::string("out of range for ") + parameterTypeName(type);
    }
  } else {
    const RealSpelling spelling = classifyReal(text);
    if (spelling == RealSpelling::invalid) {
      reason = "not a number";
    } else if (spelling == RealSpelling::special) {
      reason = kNotCarried;
    } else {
      // Null means the value was bound; any other result is the reason to log.
      const char* const refused = ops.bindRealText(value_, text);
      if (refused == nullptr) return true;
      reason = refused;
    }
  }
  TLOG(warn) << "Could not parse value " << text << " for parameter " << model_->name() << ": "
             << reason;
  return false;
}

// The allowance is left alone because a scalar takes bytes from the buffer, which limits how many
// a reply can hold.
bool ParameterInstanceSimple::decode(IBuffer& in, std::size_t&) {
  return typeOps(model_->type()).decode(in, value_);
}

bool ParameterInstanceSimple::encode(OBuffer& out) const {
  return typeOps(model_->type()).encode(out, value_);
}

std::string ParameterInstanceSimple::toString() const {
  return typeOps(model_->type()).toString(value_);
}

void ParameterInstanceSimple::writeJSON(JsonTextWriter& writer) const {
  typeOps(model_->type()).writeJSON(value_, writer);
}
// ---- ParameterInstanceRaw ----

Json::Value ParameterInstanceRaw::toJSON() const { return Json::Value(toString()); }

bool ParameterInstanceRaw::fromJSON(const Json::Value& value, std::int32_t& error,
                                    std::string& message) {
  // Numbers are not turned into text, since a raw value has to be spelled out as a string.
  if (!value.isString()) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Expected a string type value bot got the value " + jsonText(value);
    return false;
  }
  const std::string text = value.asString();
  if (fromString(text)) return true;
  error = QUERY_MODEL_PARAMETER_PARSE_ERROR;
  message = parseFailureMessage(*model_, text);
  return false;
}

bool ParameterInstanceRaw::fromString(const std::string& text) {
  if (!model_->hex()) {
    // Without the hex flag each character is one byte, taken as it is.
    if (text.size() > kMaxRawBytes) return false;
    bytes_.assign(text.begin(), text.end());
    return true;
  }
  // An even length makes text[i + 1] valid in the loop. Two digits form a byte, so the longest
  // accepted text has 131070 characters.
  if (text.size() % 2 != 0 || text.size() > 2 * kMaxRawBytes) return false;
  // Collected aside so that a bad digit half-way leaves the earlier bytes_ in place.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31. Both cases are accepted, but
    // toString writes lower case.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  bytes_ = std::move(bytes);
  return true;
}

bool ParameterInstanceRaw::decode(IBuffer& in, std::size_t&) {
  std::uint16_t length = 0;
  if (!in.readU16(length)) return false;
  // The bytes replace the old ones only after the stated length has been read in full.
  std::vector<std::uint8_t> bytes;
  if (!in.readVector(bytes, length)) return false;
  bytes_ = std::move(bytes);
  return true;
}

bool ParameterInstanceRaw::encode(OBuffer& out) const {
  // Room for the length word and the data is checked together, so a short buffer does not end up
  // with a length that no data follows.
  if (bytes_.size() > kMaxRawBytes || out.remaining() < 2 + bytes_.size()) return false;
  return out.writeU16(static_cast<std::uint16_t>(bytes_.size())) && out.writeVector(bytes_);
}

std::string ParameterInstanceRaw::toString() const {
  // Gives the form fromString reads for the same model, so the text can be bound again.
  if (!model_->hex()) return std::string(bytes_.begin(), bytes_.end());
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes_.size() * 2);
  for (const std::uint8_t byte : bytes_) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

void ParameterInstanceRaw::writeJSON(JsonTextWriter& writer) const { writer.value(toString()); }

// ---- ParameterInstanceList ----

Json::Value ParameterInstanceList::toJSON() const {
  Json::Value array(Json::arrayValue);
  for (const auto& element : elements_) array.append(element->toJSON());
  return array;
}

bool ParameterInstanceList::fromJSON(const Json::Value& value, std::int32_t& error,
                                     std::string& message) {
  if (!value.isArray()) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Expected a json value of array type but got the following value " +
              (value.isString() ? value.asString() : jsonText(value));
    return false;
  }
  // Refused before any element is built, because encode could not state such a count in 16 bits.
  if (value.size() > kMaxListElements) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "List parameter " + model_->name() + " holds " + std::to_string(value.size()) +
              " elements, more than 65535";
    return false;
  }
  // One bad item fails the whole list, so the new elements wait here and elements_ stays
  // unchanged.
  std::vector<std::shared_ptr<ParameterInstanceContainer>> elements;
  elements.reserve(value.size());
  for (const Json::Value& item : value) {
    // The element receives a bare pointer to the child parameters, so the model has to outlive it.
    auto element = std::make_shared<ParameterInstanceContainer>(model_->children().get());
    if (!element->fromJSON(item, error, message)) return false;
    elements.push_back(std::move(element));
  }
  // Added behind elements that are already there, not in their place.
  elements_.insert(elements_.end(), elements.begin(), elements.end());
  return true;
}

// A list can be bound from a JSON array but not from plain text.
bool ParameterInstanceList::fromString(const std::string&) { return false; }

bool ParameterInstanceList::decode(IBuffer& in, std::size_t& emptyRecordsLeft) {
  std::uint16_t count = 0;
  if (!in.readU16(count)) return false;
  // Records with parameters need at least one byte each, so the length of the reply limits them.
  // Records without parameters need the separate allowance below.
  const ParameterContainer* const children = model_->children().get();
  if (children == nullptr || children->empty()) {
    // Its records read nothing, so the count alone would decide what the reply builds.
    if (count > emptyRecordsLeft) {
      // Static, so all lists share one limit on how often this warning is written.
      static LogRateLimit limit;
      std::uint64_t leftOut = 0;
      if (limit.allow(leftOut)) {
        TLOG(warn) << "Reply refused: list " << model_->name() << " states " << count
                   << " more empty records, beyond the " << kMaxEmptyRecords
                   << " one reply may hold" << LogRateLimit::leftOutText(leftOut);
      }
      return false;
    }
    // Taken from the allowance of the whole reply, not of this list: with 100 left, a count of 60
    // leaves 40, and a second list of 60 is refused.
    emptyRecordsLeft -= count;
  }
  for (std::uint16_t i = 0; i < count; ++i) {
    auto element = std::make_shared<ParameterInstanceContainer>(children);
    if (!element->decode(in, emptyRecordsLeft)) return false;
    // Stored as each record is complete, so after a failure the list holds the records read so far
    // and the caller must go by the result.
    elements_.push_back(std::move(element));
  }
  return true;
}

bool ParameterInstanceList::encode(OBuffer& out) const {
  // Repeated here because fromJSON and decode both append, so several calls can pass the limit
  // that each of them keeps.
  if (elements_.size() > kMaxListElements) return false;
  std::uint8_t* const start = out.position();
  if (!out.writeU16(static_cast<std::uint16_t>(elements_.size()))) return false;
  for (const auto& element : elements_) {
    if (!element->encode(out)) {
      // Takes back the count and all elements written so far, so the buffer position is where the
      // caller left it.
      out.goBack(start);
      return false;
    }
  }
  return true;
}

std::string ParameterInstanceList::toString() const {
  std::string text;
  JsonTextWriter writer(text);
  writeJSON(writer);
  return text;
}

void ParameterInstanceList::writeJSON(JsonTextWriter& writer) const {
  // An empty array is written as "[]" in place; the open and close calls would put the brackets on
  // separate lines.
  if (elements_.empty()) {
    writer.emptyArray();
    return;
  }
  writer.openArray();
  bool first = true;
  for (const auto& element : elements_) {
    writer.element(first);
    first = false;
    element->writeJSON(writer);
  }
  writer.closeArray();
}

std::shared_ptr<ParameterInstance> createParameterInstance(
    const std::shared_ptr<const ParameterModel>& model) {
  // A type number outside the table gives a simple instance that binds as an int32 and refuses to
  // be encoded or decoded.
  return typeOps(model->type()).create(model);
}

// ---- ParameterInstanceContainer ----

Json::Value ParameterInstanceContainer::toJSON() const {
  Json::Value object(Json::objectValue);
  // When a name occurs twice, the later value overwrites the earlier one. writeJSON has to give
  // the same result.
  for (const auto& value : values_) object[value->model()->name()] = value->toJSON();
  return object;
}

void ParameterInstanceContainer::writeJSON(JsonTextWriter& writer) const {
  // jsoncpp's order: by name, byte by byte; of the values of one name, the last.
  std::vector<const ParameterInstance*> members;
  members.reserve(values_.size());
  for (const auto& value : values_) members.push_back(value.get());
  const auto byName = [](const ParameterInstance* a, const ParameterInstance* b) {
    return a->model()->name() < b->model()->name();
  };
  // Values often need no sorting when the model lists them by name. The sort must be stable so
  // that the last value of a repeated name stays last in its group.
  if (!std::is_sorted(members.begin(), members.end(), byName)) {
    std::stable_sort(members.begin(), members.end(), byName);
  }
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& name = members[i]->model()->name();
    // Skips a value when the next one has the same name: of a, b, b the first b is left out.
    if (i + 1 < members.size() && members[i + 1]->model()->name() == name) continue;
    // The brace waits for the first member, so a container without values can be written as "{}"
    // below.
    if (first) writer.openObject();
    writer.member(name, first);
    first = false;
    members[i]->writeJSON(writer);
  }
  if (first) {
    writer.emptyObject();
  } else {
    writer.closeObject();
  }
}

bool ParameterInstanceContainer::fromJSON(const Json::Value& value, std::int32_t& error,
                                          std::string& message) {
  // With no parameters to bind, any JSON value is accepted, even one that is no object.
  if (parameters_ == nullptr || parameters_->empty()) return true;
  if (!value.isObject()) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Expected an object parameter but the parameter has type " +
              std::to_string(static_cast<int>(value.type()));
    return false;
  }
  // Holds the new instances until all parameters are bound, so a failure leaves values_ as it was.
  std::vector<std::shared_ptr<ParameterInstance>> bound;
  bound.reserve(parameters_->size());
  for (const auto& parameter : *parameters_) {
    const std::string& name = parameter->name();
    const Json::Value* member = value.find(name.data(), name.data() + name.size());
    // An explicit null counts as missing. JSON members that the model does not name are not looked
    // at.
    if (member == nullptr || member->isNull()) {
      error = QUERY_JSON_PARSE_ERROR;
      message = "missing parameter " + name + " in json input";
      TLOG(error) << "missing parameter in json input";
      return false;
    }
    std::shared_ptr<ParameterInstance> instance = createParameterInstance(parameter);
    if (!instance->fromJSON(*member, error, message)) {
      TLOG(error) << "failed to parse parameter";
      return false;
    }
    bound.push_back(std::move(instance));
  }
  // Appended to earlier values; for a name bound twice the JSON output shows the newer value.
  values_.insert(values_.end(), bound.begin(), bound.end());
  return true;
}

// Entry point for a whole reply; the count it starts here is shared by every nested list.
bool ParameterInstanceContainer::decode(IBuffer& in) {
  std::size_t emptyRecordsLeft = kMaxEmptyRecords;
  return decode(in, emptyRecordsLeft);
}

bool ParameterInstanceContainer::decode(IBuffer& in, std::size_t& emptyRecordsLeft) {
  if (parameters_ == nullptr) return true;
  // The wire form carries neither names nor types, so the order of the model alone decides how the
  // bytes are read.
  for (const auto& parameter : *parameters_) {
    std::shared_ptr<ParameterInstance> instance = createParameterInstance(parameter);
    if (!instance->decode(in, emptyRecordsLeft)) return false;
    TLOG(trace) << "Decoded response parameter '" << parameter->name() << "' => ["
                << jsonText(instance->toJSON()) << "]";
    // Kept at once: if a later parameter fails, the earlier ones remain in the container although
    // the result is false.
    values_.push_back(std::move(instance));
  }
  return true;
}

bool ParameterInstanceContainer::encode(OBuffer& out) const {
  std::uint8_t* const start = out.position();
  for (const auto& value : values_) {
    if (!value->encode(out)) {
      // Earlier values were already written, so the position returns to where this container
      // began.
      out.goBack(start);
      return false;
    }
  }
  return true;
}

// ---- RequestInstance, QueryInstance ----

bool RequestInstance::encode(OBuffer& out) const {
  // Taken before the query id, since a failure in the parameters must withdraw the id as well.
  std::uint8_t* const start = out.position();
  if (!out.writeU32(model_->queryId)) {
    TLOG(error) << "Insufficient buffer space";
    return false;
  }
  // The base class writes the values alone, directly behind the id.
  if (!ParameterInstanceContainer::encode(out)) {
    out.goBack(start);
    return false;
  }
  return true;
}

// request_ and response_ are given addresses inside the model, so model_ has to be declared before
// them in the class, and holding it keeps those addresses valid.
QueryInstance::QueryInstance(std::shared_ptr<const QueryModel> model)
    : model_(std::move(model)), request_(&model_->request), response_(&model_->response) {}

bool QueryInstance::fromJSON(const Json::Value& root, std::int32_t& error, std::string& message) {
  // A null root passes this test and is then reported as lacking the "request" key.
  if (!root.isNull() && !root.isObject()) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Expected a json object as the root of the request but got a value of type: " +
              std::to_string(static_cast<int>(root.type()));
    return false;
  }
  static const std::string kRequest = "request";
  // Looked up only in an object, because jsoncpp's find does not accept other types such as
  // arrays; other keys of the root are ignored.
  const Json::Value* request =
      root.isObject() ? root.find(kRequest.data(), kRequest.data() + kRequest.size()) : nullptr;
  if (request == nullptr || request->isNull()) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Could not find the key 'request' in the json request";
    return false;
  }
  // Checked here because a request container without parameters would accept any type.
  if (!request->isObject()) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Expected \"request\": <json object> but got a value of type: " +
              std::to_string(static_cast<int>(request->type()));
    return false;
  }
  if (!request_.fromJSON(*request, error, message)) {
    TLOG(error) << "failed to parse json request object";
    return false;
  }
  return true;
}

std::string QueryInstance::toJSONString() const {
  static const std::string kRequest = "request";
  static const std::string kResponse = "response";
  std::string text;
  // Only saves reallocations for short documents; longer text still grows as needed.
  text.reserve(256);
  JsonTextWriter writer(text);
  writer.openObject();
  // The writer expects members sorted by name, and "request" comes before "response" because "q"
  // sorts before "s".
  writer.member(kRequest, true);
  request_.writeJSON(writer);
  writer.member(kResponse, false);
  response_.writeJSON(writer);
  writer.closeObject();
  return text;
}

}  // namespace tarvo
