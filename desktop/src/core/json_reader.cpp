/*
 * Parses text strictly into a JSON object with JsonCpp and reduces syntax errors, thrown errors
 * and a root of another type to one false result with a reason. The QString form converts to UTF-8
 * and hands over to the byte form, which picks one of two per-thread readers by the comment
 * setting.
 */
#include "core/json_reader.h"

#include <json/reader.h>

#include <exception>
#include <memory>

namespace brannic {
namespace {

// One reader per setting and thread, made once: building one per reply costs more than parsing
// a device's short reply.
Json::CharReader& reader(JsonComments comments) {
  auto make = [](bool allowComments) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = allowComments;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    // JsonCpp reports nesting beyond this depth by throwing, which is why readJsonObject() wraps
    // the parse in a try block.
    builder["stackLimit"] = 200;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  };
  static thread_local const std::unique_ptr<Json::CharReader> refusing = make(false);
  static thread_local const std::unique_ptr<Json::CharReader> skipping = make(true);
  return comments == JsonComments::kSkip ? *skipping : *refusing;
}

}  // namespace

bool readJsonObject(const QByteArray& text, JsonComments comments, Json::Value& root,
                    std::string* error) {
  std::string why;
  bool parsed = false;
  try {
    parsed = reader(comments).parse(text.constData(), text.constData() + text.size(), &root, &why);
  } catch (const std::exception& e) {
    why = e.what();
  }
  // A text such as [1] parses without error, so the root's type needs its own check.
  if (parsed && !root.isObject()) {
    parsed = false;
    why = "the answer is no JSON object";
  }
  if (!parsed && error) *error = why;
  return parsed;
}

bool readJsonObject(const QString& text, JsonComments comments, Json::Value& root,
                    std::string* error) {
  return readJsonObject(text.toUtf8(), comments, root, error);
}

}  // namespace brannic
