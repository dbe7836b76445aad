/*
 * Builds JSON by appending to one string, with commas placed by a stack of flags, one for each
 * open container. Values and member names pass through beforeValue() first, which decides on the
 * comma; key() then sets afterKey_ so that its value follows the colon directly. Callers have to
 * pair begin and end calls and follow each key() with one value.
 */
#include "core/json_writer.h"

namespace brannic {

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    // In {"a":1,"b":2} the flag is true at "a", so no comma is written, and false at "b", which
    // gets one; the value 1 has already returned through afterKey_.
    if (!first_.back()) text_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  text_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  text_ += '}';
  // The parent's flag was cleared when this container began, so the next sibling gets its comma.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  text_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  text_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(const QString& name) {
  beforeValue();
  text_ += quote(name) + ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(const QString& value) {
  beforeValue();
  text_ += quote(value);
  return *this;
}

JsonWriter& JsonWriter::number(long long value) {
  beforeValue();
  text_ += QString::number(value);
  return *this;
}

JsonWriter& JsonWriter::number(unsigned long long value) {
  beforeValue();
  text_ += QString::number(value);
  return *this;
}

QString JsonWriter::quote(const QString& value) {
  QString out;
  out.reserve(value.size() + 2);
  out += '"';
  for (const QChar c : value) {
    switch (c.unicode()) {
      case '"':
        out += QLatin1String("\\\"");
        break;
      case '\\':
        out += QLatin1String("\\\\");
        break;
      case '\b':
        out += QLatin1String("\\b");
        break;
      case '\f':
        out += QLatin1String("\\f");
        break;
      case '\n':
        out += QLatin1String("\\n");
        break;
      case '\r':
        out += QLatin1String("\\r");
        break;
      case '\t':
        out += QLatin1String("\\t");
        break;
      default:
        if (c.unicode() < 0x20)
          out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace brannic
