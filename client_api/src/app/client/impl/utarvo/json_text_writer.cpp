/*
 * Appends JSON text to the caller's string as the calls arrive, without building a document first.
 * depth_ sets the tabs of each new line, and indented_ tells whether the next brace or name may
 * stay on the current line. Opening calls raise the depth and closing calls lower it, so they must
 * be paired.
 */
#include "app/client/impl/utarvo/json_text_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <json/value.h>
#include <json/writer.h>

namespace tarvo {

namespace {

// A byte jsoncpp writes as it is inside a string.
bool isPlain(unsigned char c) { return c >= 0x20 && c <= 0x7F && c != '"' && c != '\\'; }

}  // namespace

void JsonTextWriter::newLine() {
  out_ += '\n';
  out_.append(depth_, '\t');
}

void JsonTextWriter::withIndent(const char* text) {
  // An element's brace stays on the line element() began; a brace after a member's name goes below
  // that name.
  if (!indented_) newLine();
  out_ += text;
  indented_ = false;
}

void JsonTextWriter::openObject() {
  withIndent("{");
  ++depth_;
}

void JsonTextWriter::member(const std::string& name, bool first) {
  if (!first) out_ += ',';
  if (!indented_) newLine();
  quoted(name);
  out_ += " : ";
  indented_ = false;
}

void JsonTextWriter::closeObject() {
  // Lowered before the line break so that the brace lines up with its opening one.
  --depth_;
  indented_ = false;
  withIndent("}");
}

void JsonTextWriter::openArray() {
  withIndent("[");
  ++depth_;
}

void JsonTextWriter::element(bool first) {
  if (!first) out_ += ',';
  newLine();
  // An object element opens on the element's own line.
  indented_ = true;
}

void JsonTextWriter::closeArray() {
  --depth_;
  indented_ = false;
  withIndent("]");
}

void JsonTextWriter::value(std::int64_t number) {
  char text[24];
  // to_chars writes no terminator, so the returned pointer marks the end. The longest 64-bit
  // number takes 20 characters.
  out_.append(text, std::to_chars(text, text + sizeof text, number).ptr);
  indented_ = false;
}

void JsonTextWriter::value(std::uint64_t number) {
  char text[24];
  out_.append(text, std::to_chars(text, text + sizeof text, number).ptr);
  indented_ = false;
}

void JsonTextWriter::value(double number) {
  // to_chars would give "nan" or "inf" here, so jsoncpp picks the spelling.
  if (!std::isfinite(number)) {
    static const Json::StreamWriterBuilder builder;
    out_ += Json::writeString(builder, Json::Value(number));
  } else {
    // As "%.17g" in the C locale.
    char text[32];
    char* const end =
        std::to_chars(text, text + sizeof text, number, std::chars_format::general, 17).ptr;
    out_.append(text, end);
    // 1 prints as "1" and becomes "1.0", while "0.5" and "1e+20" already read as reals.
    if (std::memchr(text, '.', end - text) == nullptr &&
        std::memchr(text, 'e', end - text) == nullptr) {
      out_ += ".0";
    }
  }
  indented_ = false;
}

void JsonTextWriter::value(const std::string& text) {
  quoted(text);
  indented_ = false;
}

void JsonTextWriter::quoted(const std::string& text) {
  for (const char c : text) {
    // The scan ends before anything is appended, so handing the whole text to jsoncpp leaves no
    // half-written string behind.
    if (!isPlain(static_cast<unsigned char>(c))) {
      // Escapes are rare in query values: jsoncpp writes those strings itself.
      static const Json::StreamWriterBuilder builder;
      out_ += Json::writeString(builder, Json::Value(text));
      return;
    }
  }
  out_ += '"';
  out_ += text;
  out_ += '"';
}

}  // namespace tarvo
