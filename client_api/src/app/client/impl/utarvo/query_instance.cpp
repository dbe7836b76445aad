#include "app/client/impl/utarvo/query_instance.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "base/error_catalogue.h"
#include "base/log.h"
#include "base/log_rate_limit.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

constexpr std::size_t kMaxRawBytes = 0xFFFF;
constexpr std::size_t kMaxListElements = 0xFFFF;
// 2^32 and 2^64: the first values the float and double wire forms can no longer carry.
constexpr double kFloatWireLimit = 4294967296.0;
constexpr double kDoubleWireLimit = 18446744073709551616.0;

std::string jsonText(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value);
}

std::string parseFailureMessage(const ParameterModel& model, const std::string& text) {
  return "Could not parse parameter <b>" + model.name() + "</b> (=" + text + ") as type " +
         parameterTypeName(model.type());
}

bool isIntegerType(ParameterType type) {
  return type != ParameterType::FLOAT && type != ParameterType::DOUBLE;
}

bool isUnsignedType(ParameterType type) {
  return type == ParameterType::UINT8 || type == ParameterType::UINT16 ||
         type == ParameterType::UINT32;
}

// The range of an integer type.
void integerRange(ParameterType type, std::int64_t& low, std::int64_t& high) {
  switch (type) {
    case ParameterType::UINT8:
      low = 0, high = 0xFF;
      break;
    case ParameterType::UINT16:
      low = 0, high = 0xFFFF;
      break;
    case ParameterType::UINT32:
      low = 0, high = 0xFFFFFFFFll;
      break;
    case ParameterType::INT8:
      low = -128, high = 127;
      break;
    case ParameterType::INT16:
      low = -32768, high = 32767;
      break;
    default:
      low = std::numeric_limits<std::int32_t>::min();
      high = std::numeric_limits<std::int32_t>::max();
      break;
  }
}

// Whether the wire form carries the value once its fraction is dropped: (-1, 2^32) for float,
// (-1, 2^64) for double. NaN fails both comparisons.
bool floatCarried(double value) { return value > -1.0 && value < kFloatWireLimit; }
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
  return pos + i == text.size();
}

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

enum class RealSpelling { number, special, invalid };

// Decimal or exponent notation, or nan, nan(chars), inf, infinity in any case; optional sign.
RealSpelling classifyReal(const std::string& text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  if (equalsLower(text, pos, "inf") || equalsLower(text, pos, "infinity") ||
      equalsLower(text, pos, "nan")) {
    return RealSpelling::special;
  }
  if (startsWithLower(text, pos, "nan(") && text.back() == ')') {
    for (std::size_t i = pos + 4; i + 1 < text.size(); ++i) {
      const char c = text[i];
      if (!isDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '_') {
        return RealSpelling::invalid;
      }
    }
    return RealSpelling::special;
  }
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
    if (exponentDigits == 0) return RealSpelling::invalid;
  }
  return pos == text.size() ? RealSpelling::number : RealSpelling::invalid;
}

// Converts a text that classifyReal accepted as a number; false when it overflows the type
// (an underflow gives 0 or a subnormal, as a stream read does). Independent of the locale.
template <class T>
bool convertReal(const std::string& text, T& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') ++first;
  T parsed{};
  const std::from_chars_result result = std::from_chars(first, last, parsed);
  if (result.ec == std::errc() && result.ptr == last) {
    value = parsed;
    return true;
  }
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
    if (result < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
      reason = "beyond the signed 64-bit range";
      return false;
    }
    result = result * 10 - digit;
  }
  if (!negative) {
    if (result == std::numeric_limits<std::int64_t>::min()) {
      reason = "beyond the signed 64-bit range";
      return false;
    }
    result = -result;
  }
  value = result;
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParameterInstance::decode(IBuffer& in) {
  std::size_t emptyRecordsLeft = kMaxEmptyRecords;
  return decode(in, emptyRecordsLeft);
}

// ---- ParameterInstanceSimple ----

Json::Value ParameterInstanceSimple::toJSON() const {
  switch (model_->type()) {
    case ParameterType::UINT8:
      return Json::Value(static_cast<Json::Int>(value_.u8));
    case ParameterType::UINT16:
      return Json::Value(static_cast<Json::Int>(value_.u16));
    case ParameterType::UINT32:
      return Json::Value(static_cast<Json::UInt>(value_.u32));
    case ParameterType::INT8:
      return Json::Value(static_cast<Json::Int>(value_.i8));
    case ParameterType::INT16:
      return Json::Value(static_cast<Json::Int>(value_.i16));
    case ParameterType::INT32:
      return Json::Value(static_cast<Json::Int>(value_.i32));
    case ParameterType::FLOAT:
      return Json::Value(static_cast<double>(value_.f));
    case ParameterType::DOUBLE:
      return Json::Value(value_.d);
    default:
      return Json::Value();
  }
}

bool ParameterInstanceSimple::fromJSON(const Json::Value& value, std::int32_t& error,
                                       std::string& message) {
  const ParameterType type = model_->type();
  if (value.isString()) {
    const std::string text = value.asString();
    if (fromString(text)) return true;
    error = QUERY_MODEL_PARAMETER_PARSE_ERROR;
    message = parseFailureMessage(*model_, text);
    return false;
  }
  if (!value.isNumeric() && !value.isBool()) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Could not parse " + jsonText(value) + " as a simpletype";
    return false;
  }
  const auto refuse = [&](const char* reason) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Could not bind " + jsonText(value) + " to parameter " + model_->name() +
              " of type " + parameterTypeName(type) + ": " + reason;
    return false;
  };

  if (!isIntegerType(type)) {
    double number = 0;
    if (value.isBool()) {
      number = value.asBool() ? 1.0 : 0.0;
    } else if (value.isUInt64()) {
      number = static_cast<double>(value.asUInt64());
    } else if (value.isInt64()) {
      number = static_cast<double>(value.asInt64());
    } else {
      number = value.asDouble();
    }
    if (type == ParameterType::FLOAT) {
      if (!floatCarried(number)) return refuse(kNotCarried);
      const float narrowed = static_cast<float>(number);
      if (!floatCarried(narrowed)) return refuse(kNotCarried);
      value_.all = 0;
      value_.f = narrowed;
    } else {
      if (!doubleCarried(number)) return refuse(kNotCarried);
      value_.d = number;
    }
    return true;
  }

  // The integer types take the value as a 32-bit integer of their signedness and keep its low
  // bits; a value beyond that conversion is refused.
  std::int64_t whole = 0;
  if (value.isBool()) {
    whole = value.asBool() ? 1 : 0;
  } else if (value.isInt64()) {
    whole = value.asInt64();
  } else if (value.isUInt64()) {
    return refuse(isUnsignedType(type) ? "beyond the unsigned 32-bit range"
                                       : "beyond the signed 32-bit range");
  } else {
    const double truncated = std::trunc(value.asDouble());
    if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
      return refuse(isUnsignedType(type) ? "beyond the unsigned 32-bit range"
                                         : "beyond the signed 32-bit range");
    }
    whole = static_cast<std::int64_t>(truncated);
  }
  if (isUnsignedType(type)) {
    if (whole < 0) return refuse("negative value for an unsigned type");
    if (whole > 0xFFFFFFFFll) return refuse("beyond the unsigned 32-bit range");
  } else if (whole < std::numeric_limits<std::int32_t>::min() ||
             whole > std::numeric_limits<std::int32_t>::max()) {
    return refuse("beyond the signed 32-bit range");
  }
  const auto bits = static_cast<std::uint32_t>(whole);
  value_.all = 0;
  switch (type) {
    case ParameterType::UINT8:
      value_.u8 = static_cast<std::uint8_t>(bits);
      break;
    case ParameterType::UINT16:
      value_.u16 = static_cast<std::uint16_t>(bits);
      break;
    case ParameterType::UINT32:
      value_.u32 = bits;
      break;
    case ParameterType::INT8:
      value_.i8 = static_cast<std::int8_t>(bits);
      break;
    case ParameterType::INT16:
      value_.i16 = static_cast<std::int16_t>(bits);
      break;
    default:
      value_.i32 = static_cast<std::int32_t>(bits);
      break;
  }
  return true;
}

bool ParameterInstanceSimple::fromString(const std::string& text) {
  const ParameterType type = model_->type();
  std::string reason;
  if (isIntegerType(type)) {
    std::int64_t number = 0;
    std::int64_t low = 0;
    std::int64_t high = 0;
    integerRange(type, low, high);
    if (parseInteger(text, number, reason)) {
      if (number >= low && number <= high) {
        value_.all = 0;
        switch (type) {
          case ParameterType::UINT8:
            value_.u8 = static_cast<std::uint8_t>(number);
            break;
          case ParameterType::UINT16:
            value_.u16 = static_cast<std::uint16_t>(number);
            break;
          case ParameterType::UINT32:
            value_.u32 = static_cast<std::uint32_t>(number);
            break;
          case ParameterType::INT8:
            value_.i8 = static_cast<std::int8_t>(number);
            break;
          case ParameterType::INT16:
            value_.i16 = static_cast<std::int16_t>(number);
            break;
          default:
            value_.i32 = static_cast<std::int32_t>(number);
            break;
        }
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
    } else if (type == ParameterType::FLOAT) {
      float number = 0;
      if (!convertReal(text, number)) {
        reason = "out of range for float";
      } else if (!floatCarried(number)) {
        reason = kNotCarried;
      } else {
        value_.all = 0;
        value_.f = number;
        return true;
      }
    } else {
      double number = 0;
      if (!convertReal(text, number)) {
        reason = "out of range for double";
      } else if (!doubleCarried(number)) {
        reason = kNotCarried;
      } else {
        value_.d = number;
        return true;
      }
    }
  }
  TLOG(warn) << "Could not parse value " << text << " for parameter " << model_->name() << ": "
             << reason;
  return false;
}

bool ParameterInstanceSimple::decode(IBuffer& in, std::size_t&) {
  Value read{};
  bool ok = false;
  switch (model_->type()) {
    case ParameterType::UINT8:
      ok = in.readU8(read.u8);
      break;
    case ParameterType::INT8: {
      std::uint8_t byte = 0;
      ok = in.readU8(byte);
      read.i8 = static_cast<std::int8_t>(byte);
      break;
    }
    case ParameterType::UINT16:
      ok = in.readU16(read.u16);
      break;
    case ParameterType::INT16: {
      std::uint16_t word = 0;
      ok = in.readU16(word);
      read.i16 = static_cast<std::int16_t>(word);
      break;
    }
    case ParameterType::UINT32:
      ok = in.readU32(read.u32);
      break;
    case ParameterType::INT32: {
      std::uint32_t word = 0;
      ok = in.readU32(word);
      read.i32 = static_cast<std::int32_t>(word);
      break;
    }
    case ParameterType::FLOAT: {
      std::uint32_t word = 0;
      ok = in.readU32(word);
      read.f = static_cast<float>(word);
      break;
    }
    case ParameterType::DOUBLE: {
      std::uint64_t word = 0;
      ok = in.readU64(word);
      read.d = static_cast<double>(word);
      break;
    }
    default:
      break;
  }
  if (ok) value_ = read;
  return ok;
}

bool ParameterInstanceSimple::encode(OBuffer& out) const {
  switch (model_->type()) {
    case ParameterType::UINT8:
      return out.writeU8(value_.u8);
    case ParameterType::INT8:
      return out.writeU8(static_cast<std::uint8_t>(value_.i8));
    case ParameterType::UINT16:
      return out.writeU16(value_.u16);
    case ParameterType::INT16:
      return out.writeU16(static_cast<std::uint16_t>(value_.i16));
    case ParameterType::UINT32:
      return out.writeU32(value_.u32);
    case ParameterType::INT32:
      return out.writeU32(static_cast<std::uint32_t>(value_.i32));
    case ParameterType::FLOAT:
      // Binding and decoding keep the value carried; checked again so no conversion is left
      // undefined.
      if (!floatCarried(value_.f)) return false;
      return out.writeU32(static_cast<std::uint32_t>(value_.f));
    case ParameterType::DOUBLE:
      if (!doubleCarried(value_.d)) return false;
      return out.writeU64(static_cast<std::uint64_t>(value_.d));
    default:
      return false;
  }
}

std::string ParameterInstanceSimple::toString() const {
  char text[64];
  std::to_chars_result result{text, std::errc()};
  switch (model_->type()) {
    case ParameterType::UINT8:
      return std::to_string(value_.u8);
    case ParameterType::UINT16:
      return std::to_string(value_.u16);
    case ParameterType::UINT32:
      return std::to_string(value_.u32);
    case ParameterType::INT8:
      return std::to_string(value_.i8);
    case ParameterType::INT16:
      return std::to_string(value_.i16);
    case ParameterType::INT32:
      return std::to_string(value_.i32);
    case ParameterType::FLOAT:
      // As "%.9g" in the C locale; NaN and infinities as [-]nan and [-]inf.
      result = std::to_chars(text, text + sizeof text, value_.f, std::chars_format::general, 9);
      return std::string(text, result.ptr);
    case ParameterType::DOUBLE:
      result = std::to_chars(text, text + sizeof text, value_.d, std::chars_format::general, 17);
      return std::string(text, result.ptr);
    default:
      return std::string();
  }
}

// ---- ParameterInstanceRaw ----

Json::Value ParameterInstanceRaw::toJSON() const { return Json::Value(toString()); }

bool ParameterInstanceRaw::fromJSON(const Json::Value& value, std::int32_t& error,
                                    std::string& message) {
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
    if (text.size() > kMaxRawBytes) return false;
    bytes_.assign(text.begin(), text.end());
    return true;
  }
  if (text.size() % 2 != 0 || text.size() > 2 * kMaxRawBytes) return false;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  bytes_ = std::move(bytes);
  return true;
}

bool ParameterInstanceRaw::decode(IBuffer& in, std::size_t&) {
  std::uint16_t length = 0;
  if (!in.readU16(length)) return false;
  std::vector<std::uint8_t> bytes;
  if (!in.readVector(bytes, length)) return false;
  bytes_ = std::move(bytes);
  return true;
}

bool ParameterInstanceRaw::encode(OBuffer& out) const {
  if (bytes_.size() > kMaxRawBytes || out.remaining() < 2 + bytes_.size()) return false;
  return out.writeU16(static_cast<std::uint16_t>(bytes_.size())) && out.writeVector(bytes_);
}

std::string ParameterInstanceRaw::toString() const {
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
  if (value.size() > kMaxListElements) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "List parameter " + model_->name() + " holds " + std::to_string(value.size()) +
              " elements, more than 65535";
    return false;
  }
  std::vector<std::shared_ptr<ParameterInstanceContainer>> elements;
  elements.reserve(value.size());
  for (const Json::Value& item : value) {
    auto element = std::make_shared<ParameterInstanceContainer>(model_->children().get());
    if (!element->fromJSON(item, error, message)) return false;
    elements.push_back(std::move(element));
  }
  elements_.insert(elements_.end(), elements.begin(), elements.end());
  return true;
}

bool ParameterInstanceList::fromString(const std::string&) { return false; }

bool ParameterInstanceList::decode(IBuffer& in, std::size_t& emptyRecordsLeft) {
  std::uint16_t count = 0;
  if (!in.readU16(count)) return false;
  const ParameterContainer* const children = model_->children().get();
  if (children == nullptr || children->empty()) {
    // Its records read nothing, so the count alone would decide what the reply builds.
    if (count > emptyRecordsLeft) {
      static LogRateLimit limit;
      std::uint64_t leftOut = 0;
      if (limit.allow(leftOut)) {
        TLOG(warn) << "Reply refused: list " << model_->name() << " states " << count
                   << " more empty records, beyond the " << kMaxEmptyRecords
                   << " one reply may hold" << LogRateLimit::leftOutText(leftOut);
      }
      return false;
    }
    emptyRecordsLeft -= count;
  }
  for (std::uint16_t i = 0; i < count; ++i) {
    auto element = std::make_shared<ParameterInstanceContainer>(children);
    if (!element->decode(in, emptyRecordsLeft)) return false;
    elements_.push_back(std::move(element));
  }
  return true;
}

bool ParameterInstanceList::encode(OBuffer& out) const {
  if (elements_.size() > kMaxListElements) return false;
  std::uint8_t* const start = out.position();
  if (!out.writeU16(static_cast<std::uint16_t>(elements_.size()))) return false;
  for (const auto& element : elements_) {
    if (!element->encode(out)) {
      out.goBack(start);
      return false;
    }
  }
  return true;
}

std::string ParameterInstanceList::toString() const { return jsonText(toJSON()); }

std::shared_ptr<ParameterInstance> createParameterInstance(
    const std::shared_ptr<const ParameterModel>& model) {
  switch (model->type()) {
    case ParameterType::RAW:
      return std::make_shared<ParameterInstanceRaw>(model);
    case ParameterType::LIST:
      return std::make_shared<ParameterInstanceList>(model);
    default:
      return std::make_shared<ParameterInstanceSimple>(model);
  }
}

// ---- ParameterInstanceContainer ----

Json::Value ParameterInstanceContainer::toJSON() const {
  Json::Value object(Json::objectValue);
  for (const auto& value : values_) object[value->model()->name()] = value->toJSON();
  return object;
}

bool ParameterInstanceContainer::fromJSON(const Json::Value& value, std::int32_t& error,
                                          std::string& message) {
  if (parameters_ == nullptr || parameters_->empty()) return true;
  if (!value.isObject()) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Expected an object parameter but the parameter has type " +
              std::to_string(static_cast<int>(value.type()));
    return false;
  }
  std::vector<std::shared_ptr<ParameterInstance>> bound;
  bound.reserve(parameters_->size());
  for (const auto& parameter : *parameters_) {
    const std::string& name = parameter->name();
    const Json::Value* member = value.find(name.data(), name.data() + name.size());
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
  values_.insert(values_.end(), bound.begin(), bound.end());
  return true;
}

bool ParameterInstanceContainer::decode(IBuffer& in) {
  std::size_t emptyRecordsLeft = kMaxEmptyRecords;
  return decode(in, emptyRecordsLeft);
}

bool ParameterInstanceContainer::decode(IBuffer& in, std::size_t& emptyRecordsLeft) {
  if (parameters_ == nullptr) return true;
  for (const auto& parameter : *parameters_) {
    std::shared_ptr<ParameterInstance> instance = createParameterInstance(parameter);
    if (!instance->decode(in, emptyRecordsLeft)) return false;
    TLOG(trace) << "Decoded response parameter '" << parameter->name() << "' => ["
                << jsonText(instance->toJSON()) << "]";
    values_.push_back(std::move(instance));
  }
  return true;
}

bool ParameterInstanceContainer::encode(OBuffer& out) const {
  std::uint8_t* const start = out.position();
  for (const auto& value : values_) {
    if (!value->encode(out)) {
      out.goBack(start);
      return false;
    }
  }
  return true;
}

// ---- RequestInstance, QueryInstance ----

bool RequestInstance::encode(OBuffer& out) const {
  std::uint8_t* const start = out.position();
  if (!out.writeU32(model_->queryId)) {
    TLOG(error) << "Insufficient buffer space";
    return false;
  }
  if (!ParameterInstanceContainer::encode(out)) {
    out.goBack(start);
    return false;
  }
  return true;
}

QueryInstance::QueryInstance(std::shared_ptr<const QueryModel> model)
    : model_(std::move(model)), request_(&model_->request), response_(&model_->response) {}

bool QueryInstance::fromJSON(const Json::Value& root, std::int32_t& error, std::string& message) {
  if (!root.isNull() && !root.isObject()) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Expected a json object as the root of the request but got a value of type: " +
              std::to_string(static_cast<int>(root.type()));
    return false;
  }
  static const std::string kRequest = "request";
  const Json::Value* request =
      root.isObject() ? root.find(kRequest.data(), kRequest.data() + kRequest.size()) : nullptr;
  if (request == nullptr || request->isNull()) {
    error = QUERY_JSON_PARSE_ERROR;
    message = "Could not find the key 'request' in the json request";
    return false;
  }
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
  Json::Value root(Json::objectValue);
  root["request"] = request_.toJSON();
  root["response"] = response_.toJSON();
  return jsonText(root);
}

}  // namespace tarvo
