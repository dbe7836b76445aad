// The template interpreter: reads tokens and acts on each at once (text is written, "${...}"
// references replaced, expressions evaluated, blocks executed, skipped or captured). Every mistake
// in a template becomes a message in the parser's error list with its line; nothing is thrown
// for template text.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/client/impl/tpt/object.h"
#include "app/client/impl/tpt/source_buffer.h"
#include "app/client/impl/tpt/symbol_table.h"
#include "app/client/impl/tpt/template_lexer.h"
#include "app/client/impl/tpt/template_token.h"

namespace TPT {

// Where a run writes: a text or a stream.
class TemplateOutput {
 public:
  explicit TemplateOutput(std::string& text) : text_(&text) {}
  explicit TemplateOutput(std::ostream& stream) : stream_(&stream) {}
  void write(const char* data, std::size_t size) {
    if (text_) {
      text_->append(data, size);
    } else {
      stream_->write(data, static_cast<std::streamsize>(size));
    }
  }
  void write(const std::string& text) { write(text.data(), text.size()); }

 private:
  std::string* text_ = nullptr;
  std::ostream* stream_ = nullptr;
};

// A macro definition: its parameter names, its body (the block with its braces) and the line at
// which the body begins.
struct Macro {
  std::vector<std::string> params;
  std::string body;
  int line = 0;
};

class TemplateParser;

// A registered function, called as "@name(args)": writes to the output, returns true on failure.
using RegisteredFunction = std::function<bool(TemplateOutput& out, std::vector<Object>& args)>;
using FunctionTable = std::map<std::string, RegisteredFunction>;
using MacroTable = std::map<std::string, Macro>;

// What the parser hands on for the directives, the macro calls and the keyword built-ins. The
// default hooks read a directive's form (parameter list, blocks) without acting on it, writing
// or reporting anything; a call of an unregistered word reads its parameter list.
struct DirectiveHooks {
  // @if, @foreach, @while, @set, @setif, @push, @pop, @unset, @keys, @macro, @include,
  // @includetext, @using: the token has been read; the hook reads the rest of the form.
  std::function<void(TemplateParser&, const TemplateToken&)> directive;
  // A call of a word that is no registered function; output goes to `out`.
  std::function<void(TemplateParser&, const TemplateToken&, TemplateOutput& out)> macroCall;
  // @compare, @empty, @size, @rand, @isscalar, @isarray, @ishash: gives the result text.
  std::function<std::string(TemplateParser&, const TemplateToken&)> builtin;
};
std::shared_ptr<const DirectiveHooks> defaultDirectiveHooks();

class TemplateParser {
 public:
  enum class LoopControl { None, Next, Last };

  // A parser over `buffer` (which must outlive it) with a table of built-in variables; the second
  // form copies the top-level entries of `symbols` into it (tptexception when its root is not a
  // hash).
  explicit TemplateParser(SourceBuffer& buffer);
  TemplateParser(SourceBuffer& buffer, const SymbolTable& symbols);
  // A parser over a file (an unreadable or empty file is an empty template).
  TemplateParser(const std::string& fileName, const SymbolTable& symbols);
  // A parser for an included file or a macro body: shares the creator's symbol, macro and
  // function tables, include paths and hooks; its lexer starts at `line`, switches off.
  TemplateParser(SourceBuffer& buffer, TemplateParser& creator, int line);
  ~TemplateParser();
  TemplateParser(const TemplateParser&) = delete;
  TemplateParser& operator=(const TemplateParser&) = delete;

  void addIncludePath(const std::string& directory) { includePaths_->push_back(directory); }

  // Runs the template, writing to the stream as output is produced; true when the error list is
  // not empty afterwards.
  bool run(std::ostream& out);
  // Runs the template into a text; the error list stays available.
  std::string run();
  bool run(TemplateOutput& out);
  // False (and `errors` emptied) when the error list is empty; else copies it and gives true.
  bool getErrors(std::vector<std::string>& errors) const;
  bool hasErrors() const { return !errors_.empty(); }
  const std::vector<std::string>& errors() const { return errors_; }

  // --- Operations for the directives, built-ins and functions ---

  // Reads "(" expressions ")": false (the directive is abandoned) on a missing "(" or a bad
  // separator, each reported; the end of the input inside the list ends it silently (true).
  bool readParams(std::vector<Object>& values);
  // The form "(" name [","] expressions ")": the name must be an identifier.
  bool readParamsWithName(std::string& name, std::vector<Object>& values);
  // The form "(" names separated by commas ")" (identifiers only).
  bool readNameList(std::vector<std::string>& names);
  // Evaluates an expression starting at `token`; leaves the token after it in `token`.
  Object evaluate(TemplateToken& token);
  // Executes a block ("{" items "}").
  void executeBlock();
  // Executes a loop body; true when the loop is to go on, false after @last.
  bool executeLoopBody();
  // Skips a block (its switches still act); false when it was missing or unterminated.
  bool skipBlock();
  // Captures a block as text (escapes given back their backslash) and the line of its "{";
  // false (nothing reported) when it is missing or unterminated.
  bool captureBlock(std::string& body, int& line);
  // Reads and runs one item (text mode) whose token has been read.
  void item(const TemplateToken& token);
  // Calls a word ("@name"): a registered function, or the macro-call hook.
  void callWord(const TemplateToken& token, TemplateOutput& out);

  // Appends a message: the text, " at line " and the line; with a token, its line and
  // " near <kind> 'text'".
  void report(const std::string& message);
  void report(const std::string& message, const TemplateToken& token);

  // Tokens, with the bound on nesting checked (after the run is ended they are all eof).
  TemplateToken nextText();
  TemplateToken nextExpr();
  TemplateToken nextExprSkip();

  TemplateLexer& lexer() { return lexer_; }
  TemplateOutput& output() { return *out_; }
  // Where items write (a macro body run by a directive writes to its caller's output).
  void setOutput(TemplateOutput& out) { out_ = &out; }
  SymbolTable& symbols() { return *symbols_; }
  MacroTable& macros() { return *macros_; }
  FunctionTable& functions() { return *functions_; }
  const std::vector<std::string>& includePaths() const { return *includePaths_; }
  int blockDepth() const { return blockDepth_; }
  int loopDepth() const { return loopDepth_; }
  LoopControl loopControl() const { return loopControl_; }
  void setLoopControl(LoopControl control) { loopControl_ = control; }
  void setHooks(std::shared_ptr<const DirectiveHooks> hooks) { hooks_ = std::move(hooks); }
  void registerFunction(const std::string& name, RegisteredFunction function) {
    (*functions_)[name] = std::move(function);
  }
  // On (the default), runs of plain text and whitespace are read and written in one piece;
  // off, every token is read alone. Output, lines and messages are the same either way.
  void setBulkText(bool on) { bulkText_ = on; }
  // True once the bound on nesting ended the run.
  bool aborted() const { return aborted_; }

 private:
  void registerBuiltinFunctions();
  // Ends the run with "Nesting too deep" (once).
  void abortTooDeep();
  bool checkLexerNesting();
  Object logical(TemplateToken& token);
  Object relational(TemplateToken& token);
  Object additive(TemplateToken& token);
  Object multiplicative(TemplateToken& token);
  Object unary(TemplateToken& token);
  Object primary(TemplateToken& token);
  bool readList(TemplateToken token, std::vector<Object>& values);
  // Writes a stretch of plain text and whitespace, when one is next; true when it did.
  bool writeBulkText();

  std::unique_ptr<SourceBuffer> ownedBuffer_;
  TemplateLexer lexer_;
  int blockDepth_ = 0;
  int loopDepth_ = 0;
  LoopControl loopControl_ = LoopControl::None;
  std::shared_ptr<SymbolTable> symbols_;
  std::shared_ptr<MacroTable> macros_;
  std::shared_ptr<FunctionTable> functions_;
  std::shared_ptr<std::vector<std::string>> includePaths_;
  std::shared_ptr<const DirectiveHooks> hooks_;
  std::vector<std::string> errors_;
  TemplateOutput* out_ = nullptr;
  bool malformed_ = false;  // a unary operator met a value that is not a scalar
  bool aborted_ = false;
  bool bulkText_ = true;
};

}  // namespace TPT
