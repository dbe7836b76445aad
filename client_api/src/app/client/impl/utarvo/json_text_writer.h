// The JSON text of query values, written straight from the values into one string, as jsoncpp's
// stream writer writes the same document at its defaults, byte for byte: tab indentation,
// " : " after a name, an object or array that is a member's value on a line of its own, every
// array element on a line of its own, "{}" and "[]" when empty, strings escaped as that writer
// escapes them (\uXXXX for control and non-ASCII bytes), reals with 17 significant digits and
// ".0" when they would read as integers, no line end after the last brace.
//
// The caller writes the members of an object in the order jsoncpp sorts them (by name, byte
// by byte) and writes each name once. A writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  void emptyObject() { scalar("{}"); }
  void openObject();
  // Before each member's value; `first` for the first member of its object.
  void member(const std::string& name, bool first);
  void closeObject();

  void emptyArray() { scalar("[]"); }
  void openArray();
  // Before each element; `first` for the first element of its array.
  void element(bool first);
  void closeArray();

  void value(std::int64_t number);
  void value(std::uint64_t number);
  void value(double number);
  void value(const std::string& text);
  void null() { scalar("null"); }

 private:
  void scalar(const char* text) {
    out_ += text;
    indented_ = false;
  }
  void newLine();
  void withIndent(const char* text);
  void quoted(const std::string& text);

  std::string& out_;
  std::size_t depth_ = 0;
  // False once something was written that the next opening brace or name goes below.
  bool indented_ = true;
};

}  // namespace tarvo
