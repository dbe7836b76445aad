// A small JSON writer that keeps members in the order they are added: request bodies and the
// portal's login body have a fixed member order, which general JSON libraries do not keep.
#pragma once

#include <QString>
#include <vector>

namespace brannic {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The member name of the next value (inside an object).
  JsonWriter& key(const QString& name);
  JsonWriter& string(const QString& value);
  JsonWriter& number(long long value);
  JsonWriter& number(unsigned long long value);
  const QString& text() const { return text_; }

  // A JSON string literal: quotes, backslashes and control characters escaped.
  static QString quote(const QString& value);

 private:
  void beforeValue();
  QString text_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

}  // namespace brannic
