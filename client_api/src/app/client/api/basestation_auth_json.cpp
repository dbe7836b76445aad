/*
 * Turns a JSON object into name/text pairs: the reader takes the whole text, then the members pass
 * one by one through a converter that refuses arrays and objects. The pairs gather in a local map
 * that replaces the caller's as the last step, so a failure on the way changes nothing.
 */
#include "app/client/api/basestation_auth_json.h"

#include <memory>
#include <utility>

#include <json/json.h>

namespace tarvo {

namespace {

bool memberText(const Json::Value& value, std::string& text) {
  switch (value.type()) {
    case Json::nullValue:
      text.clear();
      return true;
    case Json::stringValue:
      text = value.asString();
      return true;
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: {
      Json::StreamWriterBuilder writer;
      writer["indentation"] = "";
      text = Json::writeString(writer, value);
      return true;
    }
    default:  // arrays and objects have no one text
      return false;
  }
}

}  // namespace

bool parseBasestationAuthJson(const std::string& text,
                              std::multimap<std::string, std::string>& values) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;  // nothing after the value
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
  // Kept apart from `values`: with {"a":1,"b":[]} the pair for a is already stored when b fails,
  // and it is dropped with this map.
  std::multimap<std::string, std::string> parsed;
  if (root.isNull()) {
    values.clear();
    return true;
  }
  if (!root.isObject()) return false;
  for (auto it = root.begin(); it != root.end(); ++it) {
    std::string member;
    if (!memberText(*it, member)) return false;
    parsed.emplace(it.name(), std::move(member));
  }
  values = std::move(parsed);
  return true;
}

}  // namespace tarvo
