// Reads template text as tokens, in text mode (the template itself and its blocks) or in
// expression mode (parameter lists, expressions, the token after a directive).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/client/impl/tpt/source_buffer.h"
#include "app/client/impl/tpt/template_token.h"

namespace TPT {

class TemplateLexer {
 public:
  // The lexer reads `buffer` (which must outlive it) from its current position; `line` is the
  // number of the first line (a macro body starts at the line of its block).
  explicit TemplateLexer(SourceBuffer& buffer, int line = 1);

  TemplateToken nextText();
  TemplateToken nextExpr();
  // The next token in expression mode, whitespace and comment tokens skipped.
  TemplateToken nextExprSkip();

  // With both switches off: takes the longest stretch at the read position that text mode would
  // read as text and whitespace tokens written unchanged (line breaks counted as those tokens
  // count them), and returns it; empty when the next token needs reading on its own. The view
  // lives until the next read.
  std::string_view bulkText();

  // With both switches off or on: takes a plain reference "${key}" at the read position (a key
  // of letters, digits and "_" only, which names a top-level entry) as text mode would read it,
  // and gives true with the key (a view that lives until the next read); false, reading
  // nothing, for anything else.
  bool plainReference(std::string_view& key);

  // A brace `c` at the read position that takes nothing along (no blank, line break or "@"
  // follows it): reads it as either mode would and gives true; false, reading nothing,
  // otherwise.
  bool plainBrace(char c);

  // Steps the position back by the length of the token's text (the line number stays).
  void putBack(const TemplateToken& token);

  std::size_t tell() const { return buffer_.tell(); }
  // The bytes of the template held so far (all of a template in memory).
  std::size_t held() const { return buffer_.held(); }
  // Moves to a position (see SourceBuffer::seek); false when it lies at or beyond the end.
  bool seek(std::size_t pos);
  int line() const { return line_; }
  void setLine(int line) { line_ = line; }

  // The whole reading state but the switches, to return to exactly (pos <= what was read).
  struct Mark {
    std::size_t pos;
    int line;
    int column;
    std::size_t lineStart;
  };
  Mark mark() const { return {buffer_.tell(), line_, column_, lineStart_}; }
  void reset(const Mark& mark);

  bool ignoreIndent() const { return ignoreIndent_; }
  bool ignoreBlankLine() const { return ignoreBlankLine_; }

  // Set when an identifier nested references or index parts beyond the engine's bound; the
  // token read then was an error token.
  bool nestingExceeded() const { return nestingExceeded_; }

 private:
  int get() {
    const int c = buffer_.getc();
    if (c == 0) {
      // A NUL ends the input: it stays unread, so every later read ends there too.
      buffer_.unget();
      return -1;
    }
    if (c >= 0) ++column_;
    return c;
  }
  void unget(int c) {
    if (c < 0) return;
    buffer_.unget();
    --column_;
  }
  void countLine();
  bool atShebang();
  TemplateToken shebang(int col, int ln);
  TemplateToken whitespaceRun(int c, std::size_t start, int col, int ln);
  TemplateToken lineBreak(int c, std::size_t start, int col, int ln);
  TemplateToken string(int quote, int col, int ln);
  TemplateToken at(std::size_t start, int col, int ln);
  TemplateToken brace(int c, int col, int ln);
  // Appends the rest of a "@#" comment (after "@#") to `text`; `takeBreak` takes its line break.
  void commentBody(std::string& text, bool takeBreak);
  void appendBreak(std::string& text, int c);
  bool identifierRest(std::string& out, int depth);
  bool reference(std::string& out, int depth);
  bool index(std::string& out, int depth);
  std::string scanWhile(bool (*accept)(unsigned char));

  SourceBuffer& buffer_;
  int line_;
  int column_ = 0;
  std::size_t lineStart_;  // position after the last line break counted; npos when unknown
  bool ignoreIndent_ = false;
  bool ignoreBlankLine_ = false;
  bool nestingExceeded_ = false;
};

}  // namespace TPT
