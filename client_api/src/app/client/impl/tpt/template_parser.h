// The template interpreter: reads tokens and acts on each at once (text is written, "${...}"
// references replaced, expressions evaluated, blocks executed, skipped or captured). Every mistake
// in a template becomes a message in the parser's error list with its line; nothing is thrown
// for template text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/client/impl/tpt/object.h"
#include "app/client/impl/tpt/source_buffer.h"
#include "app/client/impl/tpt/symbol_table.h"
#include "app/client/impl/tpt/template_lexer.h"
#include "app/client/impl/tpt/template_limits.h"
#include "app/client/impl/tpt/template_messages.h"
#include "app/client/impl/tpt/template_token.h"

namespace TPT {

// Where a run writes: a text or a stream. Every output of one render shares one budget of bytes
// (the texts collected for values inside expressions count as well); a piece that does not fit
// is dropped and the budget marked exceeded, which ends the run.
class TemplateOutput {
 public:
  explicit TemplateOutput(std::string& text, std::size_t limit = kMaxOutputBytes)
      : text_(&text), own_{0, limit, false} {}
  explicit TemplateOutput(std::ostream& stream, std::size_t limit = kMaxOutputBytes)
      : stream_(&stream), own_{0, limit, false} {}
  // A text that draws on the budget of `parent`.
  TemplateOutput(std::string& text, TemplateOutput& parent)
      : text_(&text), budget_(parent.budget_) {}
  TemplateOutput(const TemplateOutput&) = delete;
  TemplateOutput& operator=(const TemplateOutput&) = delete;

  void write(const char* data, std::size_t size) {
    if (budget_->exceeded) return;
    if (size > budget_->limit - budget_->used) {
      budget_->exceeded = true;
      return;
    }
    budget_->used += size;
    if (budget_->work != nullptr) *budget_->work += size;
    if (text_) {
      text_->append(data, size);
    } else {
      stream_->write(data, static_cast<std::streamsize>(size));
    }
  }
  void write(std::string_view text) { write(text.data(), text.size()); }
  // True once a piece did not fit the budget.
  bool exceeded() const { return budget_->exceeded; }
  // Adds every byte written from now on to `work` (the first counter given is kept).
  void countWorkIn(std::uint64_t* work) {
    if (budget_->work == nullptr) budget_->work = work;
  }

 private:
  struct Budget {
    std::size_t used;
    std::size_t limit;
    bool exceeded;
    std::uint64_t* work = nullptr;
  };
  std::string* text_ = nullptr;
  std::ostream* stream_ = nullptr;
  Budget own_{0, kMaxOutputBytes, false};
  Budget* budget_ = &own_;
};

// The random generator of a parser: five 32-bit words, seeded on first use from the time and the
// process id (it serves page variety, nothing secret).
class RandomState {
 public:
  static std::uint32_t seedOf(std::uint32_t time, std::uint32_t pid) {
    return ((pid ^ (time << 15)) << 1) ^ time;
  }
  // Seeds from the given word (the time and process id are used when nothing was seeded).
  void seed(std::uint32_t s) {
    x_ = s | 1;
    y_ = s | 2;
    z_ = s | 4;
    w_ = s | 8;
    c_ = 0;
    seeded_ = true;
  }
  bool seeded() const { return seeded_; }
  // Advances the generator and gives x + y + w.
  std::uint32_t next() {
    x_ = x_ * 69069u + 1u;
    y_ ^= y_ << 13;
    y_ ^= y_ >> 17;
    y_ ^= y_ << 5;
    const std::uint32_t t = (z_ >> 2) + (w_ >> 3) + (c_ >> 1);
    const std::uint32_t n = z_ + 2u * w_ + c_;
    z_ = w_;
    w_ = n;
    c_ = t >> 30;
    return x_ + y_ + w_;
  }

 private:
  std::uint32_t x_ = 0, y_ = 0, z_ = 0, w_ = 0, c_ = 0;
  bool seeded_ = false;
};

// A macro definition: its parameter names, its body (the block with its braces) and the line at
// which the body begins.
struct Macro {
  std::vector<std::string> params;
  std::string body;
  int line = 0;
};

class TemplateParser;

// The bounds of one render (template_limits.h), shared by every parser that works for it: those
// made for included files and macro calls, and those its symbol table makes for spliced names
// and indexes while it runs (on the render's thread).
struct RenderBudget {
  long passes = 0;
  long passLimit = kMaxLoopPasses;
  long calls = 0;
  long callLimit = kMaxCalls;
  std::uint64_t work = 0;
  std::uint64_t workLimit = kMaxWork;
  // The message of the bound that ended the render (every parser of it then stops); null while
  // it goes on.
  const char* spent = nullptr;
};

// Adds work to the render running on this thread (nothing outside a render): for what the symbol
// table does on a render's behalf.
void addRenderWork(std::uint64_t units);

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
// Hooks that read each form quietly (for tests and tools that want the bare parser).
std::shared_ptr<const DirectiveHooks> quietDirectiveHooks();
// The engine's directives, macro calls and built-ins (every parser starts with these).
std::shared_ptr<const DirectiveHooks> engineDirectiveHooks();

class TemplateParser {
 public:
  enum class LoopControl { None, Next, Last };

  // A parser over `buffer` (which must outlive it) with a table of built-in variables; the second
  // form copies the top-level entries of `symbols` into it (tptexception when its root is not a
  // hash).
  explicit TemplateParser(SourceBuffer& buffer);
  TemplateParser(SourceBuffer& buffer, const SymbolTable& symbols);
  // A parser that reads `symbols` in place instead of copying them: only for a template that
  // cannot assign (one without "@" of its own, such as a name to splice). `symbols` must have
  // the built-in variables and outlive the parser.
  struct ReadOnly {};
  TemplateParser(SourceBuffer& buffer, const SymbolTable& symbols, ReadOnly);
  // A parser over a file (an unreadable or empty file is an empty template).
  TemplateParser(const std::string& fileName, const SymbolTable& symbols);
  // The same over a buffer made by SourceBuffer::fromFile.
  TemplateParser(std::unique_ptr<SourceBuffer> file, const SymbolTable& symbols);
  // A parser for an included file or a macro body: shares the creator's symbol, macro and
  // function tables, include paths and hooks; its lexer starts at `line`, switches off.
  TemplateParser(SourceBuffer& buffer, TemplateParser& creator, int line);
  ~TemplateParser();
  TemplateParser(const TemplateParser&) = delete;
  TemplateParser& operator=(const TemplateParser&) = delete;

  // Adds a folder that @include searches. `whenFolder`: the search passes over it unless it is
  // a folder at the moment the search reaches it (so a page whose includes are found in earlier
  // folders does not look at it).
  void addIncludePath(const std::string& directory, bool whenFolder = false) {
    includePaths_->push_back(directory);
    includeWhenFolder_->push_back(whenFolder);
  }

  // Runs the template, writing to the stream as output is produced; true when the error list is
  // not empty afterwards.
  bool run(std::ostream& out);
  // Runs the template into a text; the error list stays available.
  std::string run();
  bool run(TemplateOutput& out);
  // False (and `errors` emptied) when the error list is empty; else copies it and gives true.
  bool getErrors(std::vector<std::string>& errors) const;
  bool hasErrors() const { return !errors_.empty(); }
  // Appends messages raised elsewhere (an included file's), unless the run has ended.
  void addMessages(const std::vector<std::string>& messages);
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
  FunctionTable& functions() {
    ownFunctions();
    return *functions_;
  }
  const std::vector<std::string>& includePaths() const { return *includePaths_; }
  // True when the include path at `index` counts only while it is a folder.
  bool includePathWhenFolder(std::size_t index) const { return (*includeWhenFolder_)[index]; }
  int blockDepth() const { return blockDepth_; }
  int loopDepth() const { return loopDepth_; }
  LoopControl loopControl() const { return loopControl_; }
  void setLoopControl(LoopControl control) { loopControl_ = control; }
  void setHooks(std::shared_ptr<const DirectiveHooks> hooks) { hooks_ = std::move(hooks); }
  void registerFunction(const std::string& name, RegisteredFunction function) {
    ownFunctions();
    (*functions_)[name] = std::move(function);
  }
  // On (the default), runs of plain text and whitespace are read and written in one piece;
  // off, every token is read alone. Output, lines and messages are the same either way.
  void setBulkText(bool on) { bulkText_ = on; }
  // True once a bound (nesting, output, loop passes) ended the run; the message that said so.
  bool aborted() const { return aborted_; }
  const std::string& abortMessage() const { return abortMessage_; }
  // Ends the run with the message (once); `reported` when it is already in the error list.
  void abortRun(const std::string& message, bool reported = false);
  // Nesting of included files and macro calls: 0 for a parser of its own, creator's + 1 for one
  // made for an include or a call.
  int callDepth() const { return callDepth_; }
  RandomState& random() { return random_; }
  // Counts a loop pass, a macro call or include, or work against the render's budget; false
  // (and the run ended) when the budget is spent.
  bool countPass();
  bool countCall();
  bool countWork(std::uint64_t units);
  // Counts a copy of one level of `value` (what a reference in an expression makes).
  bool countCopy(const Object& value);
  // Lowers the budgets of the render (for tools that run many templates).
  void setBudgets(long loopPasses, long calls, std::uint64_t work = kMaxWork) {
    budget_->passLimit = loopPasses;
    budget_->callLimit = calls;
    budget_->workLimit = work;
  }
  // The work counted so far by the render.
  std::uint64_t work() const { return budget_->work; }
  // The directory of the template file ("" for a template in memory); shared with the parsers
  // it makes.
  const std::string& templateDirectory() const { return templateDirectory_; }

 private:
  // Parsers start with the engine's functions in one table shared by all of them (made once,
  // never changed); a parser that changes its table gets a copy of its own first.
  void ownFunctions();
  void abortTooDeep() { abortRun(msg::kNestingTooDeep); }
  // Ends the run when the output budget ran out or the render's budget is spent; true when the
  // run goes on. Checked before every token: the common case (nothing spent) is decided here.
  bool checkOutput() {
    const RenderBudget& b = *budget_;
    if (!aborted_ && b.spent == nullptr && b.passes <= b.passLimit && b.calls <= b.callLimit &&
        b.work <= b.workLimit && (out_ == nullptr || !out_->exceeded())) {
      return true;
    }
    return checkOutputSlow();
  }
  bool checkOutputSlow();
  // Ends the run when a bound of the render was passed (here or by another of its parsers).
  bool checkBudget();
  void countRead(std::size_t before);
  // Counts what a registered function may read of its arguments.
  bool countScan(const std::vector<Object>& args);
  // False when no message may be added any more (the run or the render has ended).
  bool mayReport();
  void append(std::string entry);
  bool checkLexerNesting();
  Object logical(TemplateToken& token);
  Object relational(TemplateToken& token);
  Object additive(TemplateToken& token);
  Object multiplicative(TemplateToken& token);
  Object unary(TemplateToken& token);
  Object primary(TemplateToken& token);
  bool readList(TemplateToken token, std::vector<Object>& values);
  // Writes the stretches of plain text and whitespace and the values of plain "${key}"s that
  // come next (as the token path would); true when it wrote any.
  bool writeBulkText();
  // Reads the brace `c` when it is next and takes nothing along (as its token would be read);
  // true when it did.
  bool takePlainBrace(char c);

  std::unique_ptr<SourceBuffer> ownedBuffer_;
  TemplateLexer lexer_;
  int blockDepth_ = 0;
  int loopDepth_ = 0;
  LoopControl loopControl_ = LoopControl::None;
  std::shared_ptr<SymbolTable> symbols_;
  std::shared_ptr<MacroTable> macros_;
  std::shared_ptr<FunctionTable> functions_;
  bool sharedFunctions_ = false;  // functions_ is the engine's table
  std::shared_ptr<std::vector<std::string>> includePaths_;
  std::shared_ptr<std::vector<bool>> includeWhenFolder_;  // one flag per include path
  std::shared_ptr<const DirectiveHooks> hooks_;
  std::vector<std::string> errors_;
  TemplateOutput* out_ = nullptr;
  bool malformed_ = false;  // a unary operator met a value that is not a scalar
  bool aborted_ = false;
  std::string abortMessage_;
  bool bulkText_ = true;
  int callDepth_ = 0;
  RandomState random_;
  std::string templateDirectory_;
  std::shared_ptr<RenderBudget> budget_;
};

}  // namespace TPT
