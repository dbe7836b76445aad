// The one reader of JSON that comes from outside (device replies, portal answers): the text must
// be one JSON object, with nothing after it but white space, nested at most 200 levels deep.
// Comments are refused or skipped as the caller asks; nothing else of the input is optional.
// Never throws.
#pragma once

#include <json/value.h>

#include <QByteArray>
#include <QString>
#include <string>

namespace brannic {

// What a comment ("//" to the line's end, or "/* */") in the text does.
enum class JsonComments {
  // The text is unreadable when a comment stands before or after the document or before a
  // value; the parser itself lets one pass between a container's members.
  kRefuse,
  kSkip,  // read as white space anywhere
};

// Parses `text` (UTF-8) into `root`. False when it is not one JSON object; `error` (when given)
// then says why.
bool readJsonObject(const QByteArray& text, JsonComments comments, Json::Value& root,
                    std::string* error = nullptr);
bool readJsonObject(const QString& text, JsonComments comments, Json::Value& root,
                    std::string* error = nullptr);

}  // namespace brannic
