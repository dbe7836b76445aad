// Query instances: one query of a QueryModel bound to values. The request values come from the
// caller (JSON or text), the response values from the device's reply; both print as JSON and
// as text.
//
// Wire forms (big-endian, through OBuffer/IBuffer only):
//   request   query id (4 bytes), then the request values in order
//   response  the response values in order, no id, no count; bytes after the last are ignored
//   uint8/int8 1, uint16/int16 2, uint32/int32 4 bytes
//   float     4 bytes, double 8 bytes: the value without its fraction as an unsigned integer
//   raw       2-byte length, then the bytes
//   list      2-byte element count, then each element's values, no per-element framing
// A float or double the wire form cannot carry (NaN, infinite, below 0, above the unsigned
// maximum once the fraction is dropped) is refused when it is bound, so every bound value
// encodes without an undefined conversion.
//
// Binding reports failure through its boolean result and, where noted, an internal error code
// and a message; a refused binding leaves the instance as it was. Decoding never reads past the
// reply. Every decoded value reads at least one byte except a record without parameters (an
// element of a list of empty records): one decode makes at most kMaxEmptyRecords of those in
// all, so what a reply builds stays in proportion to its length even when such lists are
// nested. An instance is used by one thread at a time; its models are shared and immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "app/client/impl/utarvo/query_model.h"

namespace tarvo {

class IBuffer;
class JsonTextWriter;
class OBuffer;

// The records without parameters one decode may make: as many as one list's count can state.
constexpr std::size_t kMaxEmptyRecords = 0xFFFF;

class ToJSON {
 public:
  virtual ~ToJSON() = default;
  virtual Json::Value toJSON() const = 0;
};

// One value of one ParameterModel.
class ParameterInstance : public ToJSON {
 public:
  explicit ParameterInstance(std::shared_ptr<const ParameterModel> model)
      : model_(std::move(model)) {}

  // Binds a JSON value. False on refusal, with `error` and `message` set (QUERY_JSON_PARSE_ERROR;
  // QUERY_MODEL_PARAMETER_PARSE_ERROR for a JSON string the text form refuses).
  virtual bool fromJSON(const Json::Value& value, std::int32_t& error, std::string& message) = 0;
  // Binds a text value. False on refusal; sets no code and no message (a refused scalar logs a
  // warning with the reason).
  virtual bool fromString(const std::string& text) = 0;
  // Reads the value; false when the bytes run short or the value states more than
  // kMaxEmptyRecords records without parameters.
  bool decode(IBuffer& in);
  // The same as one part of a larger decode: `emptyRecordsLeft` is what that decode may still
  // make of records without parameters, and is lowered by those this value makes.
  virtual bool decode(IBuffer& in, std::size_t& emptyRecordsLeft) = 0;
  // Writes the value; false, with the buffer's position unchanged, when it does not fit.
  virtual bool encode(OBuffer& out) const = 0;
  virtual std::string toString() const = 0;
  // Writes the value as toJSON() would print with jsoncpp's stream writer.
  virtual void writeJSON(JsonTextWriter& writer) const = 0;

  const std::shared_ptr<const ParameterModel>& model() const { return model_; }

 protected:
  std::shared_ptr<const ParameterModel> model_;
};

// A value of the types uint8 .. double, held in the model type's in-memory form.
class ParameterInstanceSimple : public ParameterInstance {
 public:
  using ParameterInstance::ParameterInstance;

  Json::Value toJSON() const override;
  bool fromJSON(const Json::Value& value, std::int32_t& error, std::string& message) override;
  bool fromString(const std::string& text) override;
  using ParameterInstance::decode;
  bool decode(IBuffer& in, std::size_t& emptyRecordsLeft) override;
  bool encode(OBuffer& out) const override;
  std::string toString() const override;
  void writeJSON(JsonTextWriter& writer) const override;

  // The in-memory form: the member of the model's type (the rest zero).
  union Value {
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u32;
    std::int8_t i8;
    std::int16_t i16;
    std::int32_t i32;
    float f;
    double d;
    std::uint64_t all;
  };

 private:
  Value value_{};
};

// A raw value: at most 65535 bytes.
class ParameterInstanceRaw : public ParameterInstance {
 public:
  using ParameterInstance::ParameterInstance;

  Json::Value toJSON() const override;
  bool fromJSON(const Json::Value& value, std::int32_t& error, std::string& message) override;
  // With the model's hex flag: an even number of hex digits (either case), below 131072
  // characters; without it: the text's bytes, at most 65535.
  bool fromString(const std::string& text) override;
  using ParameterInstance::decode;
  bool decode(IBuffer& in, std::size_t& emptyRecordsLeft) override;
  bool encode(OBuffer& out) const override;
  // Two lower-case hex digits a byte with the hex flag; the bytes themselves without it.
  std::string toString() const override;
  void writeJSON(JsonTextWriter& writer) const override;

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class ParameterInstanceContainer;

// A list: one record per element, each over the list model's children. At most 65535 elements.
class ParameterInstanceList : public ParameterInstance {
 public:
  using ParameterInstance::ParameterInstance;

  Json::Value toJSON() const override;
  bool fromJSON(const Json::Value& value, std::int32_t& error, std::string& message) override;
  // Always false: a list cannot come from text.
  bool fromString(const std::string& text) override;
  using ParameterInstance::decode;
  bool decode(IBuffer& in, std::size_t& emptyRecordsLeft) override;
  bool encode(OBuffer& out) const override;
  // The list's JSON text.
  std::string toString() const override;
  void writeJSON(JsonTextWriter& writer) const override;

  const std::vector<std::shared_ptr<ParameterInstanceContainer>>& elements() const {
    return elements_;
  }

 private:
  std::vector<std::shared_ptr<ParameterInstanceContainer>> elements_;
};

// An instance of the kind the model's type asks for.
std::shared_ptr<ParameterInstance> createParameterInstance(
    const std::shared_ptr<const ParameterModel>& model);

// A record of named values described by a ParameterContainer (which must outlive it).
class ParameterInstanceContainer : public ToJSON {
 public:
  explicit ParameterInstanceContainer(const ParameterContainer* parameters)
      : parameters_(parameters) {}

  // An object with one member per value, by model name (a later value of a name wins).
  Json::Value toJSON() const override;
  // Writes toJSON() as jsoncpp's stream writer prints it.
  void writeJSON(JsonTextWriter& writer) const;
  // Binds one value per model from the members of a JSON object, in model order; appends them
  // only when every one binds. A container without models accepts any value.
  bool fromJSON(const Json::Value& value, std::int32_t& error, std::string& message);
  // Decodes one value per model, appending each; the first failure ends it (values already
  // appended stay). Fails too when the values state more than kMaxEmptyRecords records without
  // parameters (warn, at most a few lines a second).
  bool decode(IBuffer& in);
  // The same as one part of a larger decode (see ParameterInstance::decode).
  bool decode(IBuffer& in, std::size_t& emptyRecordsLeft);
  // Writes the values in order; on failure the buffer's position is back where it was.
  bool encode(OBuffer& out) const;
  void append(std::shared_ptr<ParameterInstance> value) { values_.push_back(std::move(value)); }

  const std::vector<std::shared_ptr<ParameterInstance>>& values() const { return values_; }
  const ParameterContainer* parameters() const { return parameters_; }

 private:
  std::vector<std::shared_ptr<ParameterInstance>> values_;
  const ParameterContainer* parameters_;
};

class RequestInstance : public ParameterInstanceContainer {
 public:
  explicit RequestInstance(const RequestModel* model)
      : ParameterInstanceContainer(model), model_(model) {}

  // The whole request body: query id, then the values. On failure the buffer's position is
  // back where it was.
  bool encode(OBuffer& out) const;
  const RequestModel* requestModel() const { return model_; }

 private:
  const RequestModel* model_;
};

class ResponseInstance : public ParameterInstanceContainer {
 public:
  explicit ResponseInstance(const ResponseModel* model)
      : ParameterInstanceContainer(model), model_(model) {}

  const ResponseModel* responseModel() const { return model_; }

 private:
  const ResponseModel* model_;
};

// One query with its request and response values. Keeps its model alive.
class QueryInstance {
 public:
  explicit QueryInstance(std::shared_ptr<const QueryModel> model);
  virtual ~QueryInstance() = default;
  QueryInstance(const QueryInstance&) = delete;
  QueryInstance& operator=(const QueryInstance&) = delete;

  // Binds the request from the member "request" of a JSON object (a null root is an object
  // without members). False with QUERY_JSON_PARSE_ERROR (or the code of a refused value) and a
  // message; the request is then unchanged.
  bool fromJSON(const Json::Value& root, std::int32_t& error, std::string& message);
  // {"request": {...}, "response": {...}} as jsoncpp's stream writer writes it at its defaults
  // (tab indentation, members sorted), written straight from the values (json_text_writer.h).
  std::string toJSONString() const;

  const std::shared_ptr<const QueryModel>& model() const { return model_; }
  RequestInstance& request() { return request_; }
  const RequestInstance& request() const { return request_; }
  ResponseInstance& response() { return response_; }
  const ResponseInstance& response() const { return response_; }

 private:
  std::shared_ptr<const QueryModel> model_;
  RequestInstance request_;
  ResponseInstance response_;
};

}  // namespace tarvo
