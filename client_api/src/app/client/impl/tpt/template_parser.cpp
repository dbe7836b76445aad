/*
 * Runs a template directly from its tokens, without building a tree. run() alternates between bulk
 * writing of plain stretches and item(), which writes a token, looks it up or passes it to the
 * hooks; these receive the parser and read on from its position. Expressions go down from
 * evaluate() to primary(), and each level leaves the first token it did not use in its argument.
 * Parsers of one render share a budget. When a bound is broken the parser is aborted and its token
 * readers give Eof, which is what ends the nested loops.
 */
#include "app/client/impl/tpt/template_parser.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>

#include "app/client/impl/tpt/builtin_functions.h"
#include "app/client/impl/tpt/nesting_guard.h"
#include "app/client/impl/tpt/template_messages.h"

namespace TPT {
namespace {

using Kind = TokenKind;

// Kinds that item() hands to the directive hook. Else and Elsif are missing on purpose of the
// flow: they are read by the code that handles If, so one standing alone falls through to a syntax
// error.
bool isDirective(Kind kind) {
  switch (kind) {
    case Kind::If:
    case Kind::Foreach:
    case Kind::While:
    case Kind::Set:
    case Kind::SetIf:
    case Kind::Push:
    case Kind::Pop:
    case Kind::Unset:
    case Kind::Keys:
    case Kind::Macro:
    case Kind::Include:
    case Kind::IncludeText:
    case Kind::Using:
      return true;
    default:
      return false;
  }
}

// These yield text: item() writes it to the output, primary() takes it as a value.
bool isBuiltin(Kind kind) {
  switch (kind) {
    case Kind::Compare:
    case Kind::Empty:
    case Kind::Size:
    case Kind::Rand:
    case Kind::IsScalar:
    case Kind::IsArray:
    case Kind::IsHash:
      return true;
    default:
      return false;
  }
}

// Used for right operands, where an array, a hash or another non-scalar counts as 0. Left operands
// need no such test because the operator loops stop at a non-scalar left side.
std::int64_t intOf(const Object& value) {
  return value.isScalar() ? integerValue(value.scalarText()) : 0;
}

// Signed overflow is undefined in C++, so the sum is made in unsigned arithmetic, which wraps:
// 9223372036854775807 + 1 gives -9223372036854775808.
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
// Serves as negation too, as wrapSub(0, a); the smallest value then gives itself.
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrapMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// Reads a parameter list without evaluating it; nothing is consumed when there is none.
void quietParams(TemplateParser& parser) {
  // Taken before blanks and comments are skipped, so that the reset gives those back as well and
  // they can still be read as text.
  const TemplateLexer::Mark mark = parser.lexer().mark();
  TemplateToken token = parser.nextExprSkip();
  if (token.kind != Kind::OpenParen) {
    parser.lexer().reset(mark);
    return;
  }
  // Parentheses are counted because parameters may contain groups: "(a, (b))" takes the depth
  // through 1, 2, 1, 0. The test for Eof also ends the loop after an abort.
  for (int depth = 1; depth > 0;) {
    token = parser.nextExpr();
    if (token.kind == Kind::Eof) return;
    if (token.kind == Kind::OpenParen) ++depth;
    if (token.kind == Kind::CloseParen) --depth;
  }
}

// Reads a block without acting on it; nothing is consumed when there is none.
void quietBlock(TemplateParser& parser) {
  const TemplateLexer::Mark mark = parser.lexer().mark();
  TemplateToken token = parser.nextText();
  while (token.kind == Kind::Whitespace) token = parser.nextText();
  if (token.kind != Kind::OpenBrace) {
    parser.lexer().reset(mark);
    return;
  }
  // Nested blocks are passed over by depth: "{a{b}c}" goes 1, 2, 1, 0, and the position ends just
  // behind the last brace.
  for (int depth = 1; depth > 0;) {
    token = parser.nextText();
    if (token.kind == Kind::Eof) return;
    if (token.kind == Kind::OpenBrace) ++depth;
    if (token.kind == Kind::CloseBrace) --depth;
  }
}

// Moves past a directive by its shape alone, so conditions are not evaluated and no branch is
// chosen. The shape must match what the directive takes, or the rest of it would be read as page
// text.
void quietDirective(TemplateParser& parser, const TemplateToken& token) {
  switch (token.kind) {
    case Kind::If:
      quietParams(parser);
      quietBlock(parser);
      // Looks one token ahead after each block. An Elsif continues the chain, an Else ends it
      // after its block, and anything else is given back because it belongs to the text behind the
      // directive.
      for (;;) {
        const TemplateLexer::Mark mark = parser.lexer().mark();
        const TemplateToken next = parser.nextExprSkip();
        if (next.kind == Kind::Elsif) {
          quietParams(parser);
          quietBlock(parser);
          continue;
        }
        if (next.kind == Kind::Else) {
          quietBlock(parser);
        } else {
          parser.lexer().reset(mark);
        }
        return;
      }
    case Kind::Foreach: {
      const TemplateLexer::Mark mark = parser.lexer().mark();
      // The loop variable may stand before the parentheses. If the token is something else, such
      // as the "(", it is given back for quietParams() to find.
      if (parser.nextExprSkip().kind != Kind::Identifier) parser.lexer().reset(mark);
      quietParams(parser);
      quietBlock(parser);
      return;
    }
    case Kind::While:
    case Kind::Macro:
      quietParams(parser);
      quietBlock(parser);
      return;
    default:
      quietParams(parser);
      return;
  }
}

// The budget of the render running on this thread, if any: parsers made while it runs (for
// spliced names and indexes) draw on it.
std::shared_ptr<RenderBudget>& activeBudget() {
  // One slot per thread, so renders on different threads do not count against each other. It is
  // returned by reference because ActiveBudget replaces its content.
  thread_local std::shared_ptr<RenderBudget> active;
  return active;
}

// A parser made during a run joins that run's budget, otherwise each spliced name would start
// counting from zero. Joining costs kParserWork: 1000 such parsers add 1,024,000 units before they
// read a byte.
std::shared_ptr<RenderBudget> budgetForNewParser() {
  std::shared_ptr<RenderBudget>& active = activeBudget();
  if (active) {
    active->work += kParserWork;
    return active;
  }
  return std::make_shared<RenderBudget>();
}

// The engine's registered functions, made once: every parser starts with this table.
const std::shared_ptr<FunctionTable>& engineFunctions() {
  // A local static is initialised once even when several threads arrive together. The table is
  // then shared by the parsers, so changing it through one of them needs ownFunctions() first.
  static const std::shared_ptr<FunctionTable> table = [] {
    auto made = std::make_shared<FunctionTable>();
    registerEngineFunctions(*made);
    return made;
  }();
  return table;
}

}  // namespace

// For code that has no parser at hand. It adds without testing the limit; the excess is noticed at
// the next checkBudget(). Outside a run it does nothing.
void addRenderWork(std::uint64_t units) {
  if (const std::shared_ptr<RenderBudget>& active = activeBudget()) active->work += units;
}

namespace {

// Makes `budget` the thread's active one for the scope of a run.
class ActiveBudget {
 public:
  explicit ActiveBudget(const std::shared_ptr<RenderBudget>& budget) : previous_(activeBudget()) {
    activeBudget() = budget;
  }
  // Puts the earlier budget back instead of clearing the slot: a run for a spliced name ends
  // inside an outer run, which must go on counting in its own. This also holds when an exception
  // leaves the run.
  ~ActiveBudget() { activeBudget() = std::move(previous_); }
  ActiveBudget(const ActiveBudget&) = delete;
  ActiveBudget& operator=(const ActiveBudget&) = delete;

 private:
  std::shared_ptr<RenderBudget> previous_;
};

}  // namespace

// Hooks that read past directives, macro calls and builtins without acting on them. Registered
// functions are not covered: callWord() finds and runs those before it asks the hooks.
std::shared_ptr<const DirectiveHooks> quietDirectiveHooks() {
  static const std::shared_ptr<const DirectiveHooks> hooks = [] {
    auto made = std::make_shared<DirectiveHooks>();
    made->directive = quietDirective;
    // Unlike the other two hooks, this one evaluates the arguments, so errors in them are
    // reported; the values are then dropped.
    made->macroCall = [](TemplateParser& parser, const TemplateToken&, TemplateOutput&) {
      std::vector<Object> args;
      parser.readParams(args);
    };
    made->builtin = [](TemplateParser& parser, const TemplateToken&) {
      quietParams(parser);
      // The empty text makes item() write nothing and gives primary() an empty value to go on
      // with.
      return std::string();
    };
    return made;
  }();
  return hooks;
}

TemplateParser::TemplateParser(SourceBuffer& buffer)
    : lexer_(buffer),
      symbols_(std::make_shared<SymbolTable>(true)),
      macros_(std::make_shared<MacroTable>()),
      functions_(engineFunctions()),
      sharedFunctions_(true),
      includePaths_(std::make_shared<std::vector<std::string>>()),
      includeWhenFolder_(std::make_shared<std::vector<bool>>()),
      hooks_(engineDirectiveHooks()),
      budget_(budgetForNewParser()) {}

TemplateParser::TemplateParser(SourceBuffer& buffer, const SymbolTable& symbols)
    : TemplateParser(buffer) {
  symbols_->copyFrom(symbols);
  // Charges top-level entries only: a table of 300 entries costs 64 * 300 = 19,200 units, however
  // deep the entries are.
  budget_->work += kValueWork * symbols.root()->hashValue().size();
}

// The table is used in place, so no copy is charged. A shared_ptr that aliases an empty one has no
// owner and deletes nothing, also when other parsers take it over from this one.
TemplateParser::TemplateParser(SourceBuffer& buffer, const SymbolTable& symbols, ReadOnly)
    : lexer_(buffer),
      // Not owned: the table outlives the parser, which never changes it.
      symbols_(std::shared_ptr<SymbolTable>(), const_cast<SymbolTable*>(&symbols)),
      macros_(std::make_shared<MacroTable>()),
      functions_(engineFunctions()),
      sharedFunctions_(true),
      includePaths_(std::make_shared<std::vector<std::string>>()),
      includeWhenFolder_(std::make_shared<std::vector<bool>>()),
      hooks_(engineDirectiveHooks()),
      budget_(budgetForNewParser()) {}

TemplateParser::TemplateParser(const std::string& fileName, const SymbolTable& symbols)
    : TemplateParser(SourceBuffer::fromFile(fileName), symbols) {}

// The lexer is built on *ownedBuffer_, so that member must be initialised first. The order of the
// members in the class decides this, not the order of this list.
TemplateParser::TemplateParser(std::unique_ptr<SourceBuffer> file, const SymbolTable& symbols)
    : ownedBuffer_(std::move(file)),
      lexer_(*ownedBuffer_),
      symbols_(std::make_shared<SymbolTable>(true)),
      macros_(std::make_shared<MacroTable>()),
      functions_(engineFunctions()),
      sharedFunctions_(true),
      includePaths_(std::make_shared<std::vector<std::string>>()),
      includeWhenFolder_(std::make_shared<std::vector<bool>>()),
      hooks_(engineDirectiveHooks()),
      budget_(budgetForNewParser()) {
  symbols_->copyFrom(symbols);
  budget_->work += kValueWork * symbols.root()->hashValue().size();
  const std::filesystem::path directory = std::filesystem::path(ownedBuffer_->name()).parent_path();
  // A bare file name has an empty parent path and becomes "."; "/a/b/page" gives "/a/b".
  templateDirectory_ = directory.empty() ? std::string(".") : directory.string();
}

// A parser for text run on behalf of `creator`. It shares the symbol, macro and function tables,
// so what one changes the other sees, and it writes to the same output. Errors, loop depth and
// block depth are not taken over; messages come back through addMessages(). `line` makes its
// messages count from where the text stands in the template.
TemplateParser::TemplateParser(SourceBuffer& buffer, TemplateParser& creator, int line)
    : lexer_(buffer, line),
      symbols_(creator.symbols_),
      macros_(creator.macros_),
      functions_(creator.functions_),
      sharedFunctions_(creator.sharedFunctions_),
      includePaths_(creator.includePaths_),
      includeWhenFolder_(creator.includeWhenFolder_),
      hooks_(creator.hooks_),
      out_(creator.out_),
      callDepth_(creator.callDepth_ + 1),
      templateDirectory_(creator.templateDirectory_),
      budget_(creator.budget_) {
  budget_->work += kParserWork;
}

TemplateParser::~TemplateParser() = default;

// Copy on first change: to be called before adding to functions_, which otherwise is the table of
// the whole engine. Later calls return at once.
void TemplateParser::ownFunctions() {
  if (!sharedFunctions_) return;
  functions_ = std::make_shared<FunctionTable>(*functions_);
  sharedFunctions_ = false;
}

bool TemplateParser::run(std::ostream& out) {
  TemplateOutput output(out);
  return run(output);
}

std::string TemplateParser::run() {
  std::string text;
  // A page writes about as many bytes as it holds: room for them saves growing the text step by
  // step.
  text.reserve(lexer_.held());
  TemplateOutput output(text);
  run(output);
  return text;
}

// Gives true when there are messages, warnings included. The list is emptied first, so it holds
// those of this run only.
bool TemplateParser::run(TemplateOutput& out) {
  errors_.clear();
  out_ = &out;
  out.countWorkIn(&budget_->work);
  // Must be in place before the first token is read, because looking up a spliced name can already
  // create a parser that needs this budget.
  const ActiveBudget active(budget_);
  NestingGuard guard;
  if (!guard.ok()) {
    abortTooDeep();
    return true;
  }
  for (;;) {
    writeBulkText();
    const TemplateToken token = nextText();
    if (token.kind == Kind::Eof) break;
    item(token);
  }
  return !errors_.empty();
}

// Gives true when input was read, which is not the same as output written: a reference to an
// unknown name is read and writes nothing.
bool TemplateParser::writeBulkText() {
  if (!bulkText_) return false;
  // Stretches of text and plain references alternate in a page: written one after the other
  // here, with the checks made before each as before each token. It stops where neither can be
  // read, so a second call there would read nothing.
  bool wrote = false;
  // For "ab${x}cd" the first pass takes "ab" and the reference, the second takes "cd" and stops.
  // The work is 2 + (32 + 1 + 3) + 2 = 40, besides what writing counts.
  while (checkOutput()) {
    const std::string_view text = lexer_.bulkText();
    if (!text.empty()) {
      budget_->work += text.size();
      out_->write(text.data(), text.size());
      wrote = true;
      if (!checkOutput()) break;
    }
    // A plain reference, the most frequent token of a page: looked up and written without a
    // token or a copy of its value; the work counted is the token's.
    std::string_view key;
    if (!lexer_.plainReference(key)) break;
    // The 3 stands for "${" and "}", so a key of 4 letters costs 32 + 4 + 3 = 39.
    budget_->work += kTokenWork + key.size() + 3;
    std::string_view value;
    const Object* entry = symbols_->rootEntry(key);
    if (entry != nullptr && entry->writtenView(value)) out_->write(value);
    wrote = true;
  }
  return wrote;
}

bool TemplateParser::takePlainBrace(char c) {
  // The lexer is asked last because a success moves the position. On false the brace is still
  // unread and the caller takes it as an ordinary token.
  if (!bulkText_ || !checkOutput() || !lexer_.plainBrace(c)) return false;
  budget_->work += kTokenWork + 1;
  return true;
}

bool TemplateParser::getErrors(std::vector<std::string>& errors) const {
  if (errors_.empty()) {
    errors.clear();
    return false;
  }
  errors = errors_;
  return true;
}

// Messages take memory too, so they draw on the budget; a loop that reports in every pass runs
// into the work limit.
void TemplateParser::append(std::string entry) {
  budget_->work += kValueWork + entry.size();
  errors_.push_back(std::move(entry));
}

// Asked before a message is added. After an abort nothing more is recorded, so the message of the
// abort stays the last in the list.
bool TemplateParser::mayReport() {
  if (aborted_) return false;
  // A render ended by another of its parsers: the message of that end, not the consequence.
  if (budget_->spent == nullptr) return true;
  abortRun(budget_->spent);
  return false;
}

void TemplateParser::report(const std::string& message) {
  if (!mayReport()) return;
  append(message + " at line " + std::to_string(lexer_.line()));
}

// Uses the line of the token, since the lexer may have read on to a later line by the time the
// error is found.
void TemplateParser::report(const std::string& message, const TemplateToken& token) {
  if (!mayReport()) return;
  append(message + " at line " + std::to_string(token.line) + " near <" + kindName(token.kind) +
         "> '" + token.text + "'");
}

// Takes over messages of another parser as they are: they already carry their line, so none is
// added.
void TemplateParser::addMessages(const std::vector<std::string>& messages) {
  if (aborted_) return;
  for (const std::string& message : messages) budget_->work += kValueWork + message.size();
  errors_.insert(errors_.end(), messages.begin(), messages.end());
}

// The first abort wins and later ones change nothing. `reported` is for a message that is already
// in the list: the run ends without a second copy.
void TemplateParser::abortRun(const std::string& message, bool reported) {
  if (aborted_) return;
  if (!reported) append(message + " at line " + std::to_string(lexer_.line()));
  aborted_ = true;
  abortMessage_ = message;
}

// A spent budget stays spent, and the first bound broken is the one that each parser sharing it
// names. Reaching a limit is allowed: with a limit of 10 passes, the tenth goes through and the
// eleventh ends the run.
bool TemplateParser::checkBudget() {
  if (budget_->spent == nullptr) {
    if (budget_->passes > budget_->passLimit) {
      budget_->spent = msg::kTooManyPasses;
    } else if (budget_->calls > budget_->callLimit) {
      budget_->spent = msg::kTooManyCalls;
    } else if (budget_->work > budget_->workLimit) {
      budget_->spent = msg::kTooMuchWork;
    } else {
      return true;
    }
  }
  abortRun(budget_->spent);
  return false;
}

bool TemplateParser::countPass() {
  ++budget_->passes;
  return checkBudget();
}

bool TemplateParser::countCall() {
  ++budget_->calls;
  return checkBudget();
}

// Called before the costly step, which the caller must leave out on false.
bool TemplateParser::countWork(std::uint64_t units) {
  budget_->work += units;
  return checkBudget();
}

// Prices a copy by its top level: a text of 5 bytes costs 64 + 5 = 69, an array of 3 slots 64 + 32
// * 3 = 160, a hash of 3 entries 64 * (1 + 3) = 256.
bool TemplateParser::countCopy(const Object& value) {
  switch (value.type()) {
    case Object::SCALAR:
      return countWork(kValueWork + value.scalarText().size());
    case Object::ARRAY:
      return countWork(kValueWork + kSlotWork * value.arrayValue().size());
    case Object::HASH:
      return countWork(kValueWork * (1 + value.hashValue().size()));
    default:
      return countWork(kValueWork);
  }
}

bool TemplateParser::countScan(const std::vector<Object>& args) {
  // A function reads its scalars and the scalars in the slots of its arrays.
  std::uint64_t units = 0;
  // For the arguments "abc" and an array holding "de" and a null slot the sum is 3 + (1 + 2) + (1
  // + 0) = 7. Arrays inside a slot count 1 and are not entered.
  for (const Object& arg : args) {
    if (arg.isScalar()) units += arg.scalarText().size();
    if (!arg.isArray()) continue;
    for (const Object::Ptr& slot : arg.arrayValue()) {
      units += 1 + (slot && slot->isScalar() ? slot->scalarText().size() : 0);
    }
  }
  return countWork(units);
}

void TemplateParser::countRead(std::size_t before) {
  const std::size_t after = lexer_.tell();
  // The positions are unsigned, so a position that moved back would wrap to a huge count without
  // the comparison.
  budget_->work += kTokenWork + (after > before ? after - before : 0);
}

// An aborted parser is turned away first, so it cannot add a second message. out_ is null until a
// run has set it or a creator passed it on.
bool TemplateParser::checkOutputSlow() {
  if (aborted_) return false;
  if (!checkBudget()) return false;
  if (out_ != nullptr && out_->exceeded()) {
    abortRun(msg::kOutputTooLarge);
    return false;
  }
  return true;
}

// The lexer cannot report by itself: it sets a flag, which becomes an abort here. The error token
// it returned is then replaced by Eof in the callers.
bool TemplateParser::checkLexerNesting() {
  if (!lexer_.nestingExceeded()) return true;
  abortTooDeep();
  return false;
}

// The gate to the lexer for text mode: test the bounds, read, count the bytes. Giving Eof after an
// abort lets each loop that stops at the end of the input stop then too, without a test of its
// own.
TemplateToken TemplateParser::nextText() {
  if (!checkOutput()) return TemplateToken(Kind::Eof, "", 0, lexer_.line());
  const std::size_t before = lexer_.tell();
  TemplateToken token = lexer_.nextText();
  countRead(before);
  if (!checkLexerNesting()) return TemplateToken(Kind::Eof, "", 0, lexer_.line());
  return token;
}

TemplateToken TemplateParser::nextExpr() {
  if (!checkOutput()) return TemplateToken(Kind::Eof, "", 0, lexer_.line());
  const std::size_t before = lexer_.tell();
  TemplateToken token = lexer_.nextExpr();
  countRead(before);
  if (!checkLexerNesting()) return TemplateToken(Kind::Eof, "", 0, lexer_.line());
  return token;
}

// Blanks and comments skipped on the way cost their bytes, but kTokenWork is added once, for the
// token returned.
TemplateToken TemplateParser::nextExprSkip() {
  if (!checkOutput()) return TemplateToken(Kind::Eof, "", 0, lexer_.line());
  const std::size_t before = lexer_.tell();
  TemplateToken token = lexer_.nextExprSkip();
  countRead(before);
  if (!checkLexerNesting()) return TemplateToken(Kind::Eof, "", 0, lexer_.line());
  return token;
}

void TemplateParser::item(const TemplateToken& token) {
  switch (token.kind) {
    case Kind::Text:
    case Kind::Whitespace:
    case Kind::Escape:
      out_->write(token.text);
      return;
    case Kind::Identifier: {
      std::string value;
      // get() gives false on success, so a name it cannot resolve writes nothing.
      if (!symbols_->get(token.text, value)) out_->write(value);
      return;
    }
    case Kind::Comment:
    case Kind::JoinLine:
      return;
    case Kind::Next:
    case Kind::Last:
      if (loopDepth_ == 0) {
        report(msg::kSyntaxError, token);
      } else {
        // Only notes the request. It comes from a block nested in a loop body, and
        // executeLoopBody() acts on it when item() has returned.
        loopControl_ = token.kind == Kind::Next ? LoopControl::Next : LoopControl::Last;
      }
      return;
    case Kind::UserMacro:
      callWord(token, *out_);
      return;
    default:
      break;
  }
  if (isDirective(token.kind)) {
    hooks_->directive(*this, token);
  } else if (isBuiltin(token.kind)) {
    out_->write(hooks_->builtin(*this, token));
  } else {
    report(msg::kSyntaxError, token);
  }
}

// Registered functions are looked up first, so a macro of the same name is not reached. `out` is
// the page, or a text being collected when the call stands in an expression.
void TemplateParser::callWord(const TemplateToken& token, TemplateOutput& out) {
  const auto found = functions_->find(token.text.substr(1));
  if (found == functions_->end()) {
    hooks_->macroCall(*this, token, out);
    return;
  }
  std::vector<Object> args;
  if (!readParams(args)) return;
  // Charged before the call, since the function will read the arguments without counting.
  if (!countScan(args)) return;
  bool failed = false;
  // An exception ends as a message and the template goes on; what the function wrote before it
  // stays in the output.
  try {
    failed = found->second(out, args);
  } catch (const std::exception& e) {
    report(std::string(msg::kFunctionException) + token.text + "():" + e.what());
    return;
  } catch (...) {
    report(std::string(msg::kFunctionException) + token.text + "()");
    return;
  }
  if (failed) report(std::string(msg::kFunctionError) + token.text + "()");
}

bool TemplateParser::readParams(std::vector<Object>& values) {
  const TemplateToken token = nextExprSkip();
  if (token.kind != Kind::OpenParen) {
    report(msg::kParamsNeedParens, token);
    return false;
  }
  // An empty list "()" succeeds with no values. Values are appended, so on failure those read
  // before the error remain in `values`.
  return readList(nextExprSkip(), values);
}

bool TemplateParser::readParamsWithName(std::string& name, std::vector<Object>& values) {
  TemplateToken token = nextExprSkip();
  if (token.kind != Kind::OpenParen) {
    report(msg::kParamsNeedParens, token);
    return false;
  }
  token = nextExprSkip();
  if (token.kind != Kind::Identifier) {
    report(msg::kExpectedId, token);
    return false;
  }
  name = token.text;
  token = nextExprSkip();
  // The comma after the name may be left out: "(x 5)" reads like "(x, 5)". For "(x)" the token is
  // already the close parenthesis and readList() adds nothing.
  if (token.kind == Kind::Comma) token = nextExprSkip();
  return readList(token, values);
}

bool TemplateParser::readNameList(std::vector<std::string>& names) {
  TemplateToken token = nextExprSkip();
  if (token.kind != Kind::OpenParen) {
    report(msg::kParamsNeedParens, token);
    return false;
  }
  token = nextExprSkip();
  // A comma before the close parenthesis is accepted: "(a, b,)" gives a and b.
  while (token.kind != Kind::CloseParen && token.kind != Kind::Eof) {
    if (token.kind != Kind::Identifier) {
      report(msg::kExpectedId, token);
      return false;
    }
    names.push_back(token.text);
    token = nextExprSkip();
    if (token.kind == Kind::Comma) {
      token = nextExprSkip();
    } else if (token.kind != Kind::CloseParen && token.kind != Kind::Eof) {
      report(msg::kExpectedCommaOrClose, token);
      return false;
    }
  }
  // An abort shows up as Eof and leaves the loop like a normal end, so it has to be told apart
  // here.
  return !aborted_;
}

// `token` is the first token behind the open parenthesis, already read. On success the close
// parenthesis has been consumed and the position stands right after it.
bool TemplateParser::readList(TemplateToken token, std::vector<Object>& values) {
  NestingGuard guard;
  if (!guard.ok()) {
    abortTooDeep();
    return false;
  }
  // Most lists hold a few values: room for them at once instead of growing one by one.
  if (token.kind != Kind::CloseParen) values.reserve(values.size() + 4);
  while (token.kind != Kind::CloseParen && token.kind != Kind::Eof) {
    Object value = evaluate(token);
    if (aborted_) return false;
    if (malformed_) {
      // Cleared as soon as it is seen, or the next list would fail for an error of this one.
      malformed_ = false;
      report(msg::kExpectedCommaOrClose, token);
      return false;
    }
    values.push_back(std::move(value));
    if (token.kind == Kind::CloseParen || token.kind == Kind::Eof) break;
    if (token.kind != Kind::Comma) {
      report(msg::kExpectedCommaOrClose, token);
      return false;
    }
    token = nextExprSkip();
  }
  return !aborted_;
}

// On entry `token` is the first token of the expression, on return the first one behind it: for "a
// + b, c" that is the comma, which readList() then checks.
Object TemplateParser::evaluate(TemplateToken& token) {
  if (token.kind == Kind::Eof) {
    report(msg::kUnexpectedEof);
    return Object(token);
  }
  return logical(token);
}

Object TemplateParser::logical(TemplateToken& token) {
  Object left = relational(token);
  // The three operators share one level and go from left to right: "1 || 0 && 0" is (1 || 0) && 0,
  // which gives 0. With a non-scalar left side the operator stays unread for the caller to deal
  // with.
  while (left.isScalar() && token.kind == Kind::Operator &&
         (token.text == "&&" || token.text == "||" || token.text == "^^")) {
    const char op = token.text[0];
    token = nextExprSkip();
    const Object right = relational(token);  // both sides always run
    const bool a = integerValue(left.scalarText()) != 0;
    const bool b = intOf(right) != 0;
    const bool result = op == '&' ? (a && b) : op == '|' ? (a || b) : (a != b);
    left = Object(result ? "1" : "0");
  }
  return left;
}

Object TemplateParser::relational(TemplateToken& token) {
  Object left = additive(token);
  // Compares integers, not texts, and a result feeds the next comparison: "5 > 3 > 1" becomes 1 >
  // 1 and gives 0.
  while (left.isScalar() && token.kind == Kind::RelOp) {
    const std::string op = token.text;
    token = nextExprSkip();
    const Object right = additive(token);
    const std::int64_t a = integerValue(left.scalarText());
    const std::int64_t b = intOf(right);
    std::int64_t result = a;  // "=" gives the left value unchanged
    if (op == "==") result = a == b;
    if (op == "!=") result = a != b;
    if (op == "<") result = a < b;
    if (op == ">") result = a > b;
    if (op == "<=") result = a <= b;
    if (op == ">=") result = a >= b;
    left = Object(decimalText(result));
  }
  return left;
}

Object TemplateParser::additive(TemplateToken& token) {
  Object left = multiplicative(token);
  // Works from left to right, so "7 - 2 - 1" is 4. Both operators work on integers; "+" does not
  // join texts.
  while (left.isScalar() && token.kind == Kind::Operator &&
         (token.text == "+" || token.text == "-")) {
    const char op = token.text[0];
    token = nextExprSkip();
    const Object right = multiplicative(token);
    const std::int64_t a = integerValue(left.scalarText());
    const std::int64_t b = intOf(right);
    left = Object(decimalText(op == '+' ? wrapAdd(a, b) : wrapSub(a, b)));
  }
  return left;
}

Object TemplateParser::multiplicative(TemplateToken& token) {
  Object left = unary(token);
  while (left.isScalar() && token.kind == Kind::Operator &&
         (token.text == "*" || token.text == "/" || token.text == "%")) {
    const char op = token.text[0];
    // Kept because `token` moves on before the divisor is known, and the message needs the
    // operator and its line.
    const TemplateToken opToken = token;
    token = nextExprSkip();
    const Object right = unary(token);
    const std::int64_t a = integerValue(left.scalarText());
    const std::int64_t b = intOf(right);
    std::int64_t result = 0;
    if (op == '*') {
      result = wrapMul(a, b);
    } else if (b == 0) {
      // Division by zero gives 0 and a message; it never traps.
      report(msg::kDivisionByZero, opToken);
    } else if (b == -1) {
      // The smallest value divided by -1 wraps to itself; its remainder is 0.
      result = op == '/' ? wrapSub(0, a) : 0;
    } else {
      // Division cuts toward zero and the remainder takes the sign of the left side: -7 / 2 is -3
      // and -7 % 2 is -1.
      result = op == '/' ? a / b : a % b;
    }
    left = Object(decimalText(result));
  }
  return left;
}

Object TemplateParser::unary(TemplateToken& token) {
  if (token.kind != Kind::Operator ||
      (token.text != "+" && token.text != "-" && token.text != "!")) {
    return primary(token);
  }
  const char op = token.text[0];
  token = nextExprSkip();
  Object value = primary(token);  // unary operators do not nest
  if (!value.isScalar()) {
    // No message here: the flag travels up through the operator levels to readList(), which
    // reports it with the token reached by then.
    malformed_ = true;
    return value;
  }
  const std::int64_t a = integerValue(value.scalarText());
  // "!" gives 1 for 0 and 0 for other numbers, so "!5" is 0; "-" wraps for the smallest value; "+"
  // leaves the number as it is.
  const std::int64_t result = op == '!' ? (a == 0 ? 1 : 0) : op == '-' ? wrapSub(0, a) : a;
  return Object(decimalText(result));
}

// Each case must leave `token` on the first token behind its value, because the operator levels
// look there for their next operator.
Object TemplateParser::primary(TemplateToken& token) {
  switch (token.kind) {
    case Kind::OpenParen: {
      // Groups call evaluate() again, so a long row of "(" would otherwise use up the stack.
      NestingGuard guard;
      if (!guard.ok()) {
        abortTooDeep();
        token = TemplateToken(Kind::Eof, "", 0, lexer_.line());
        return Object();
      }
      token = nextExprSkip();
      Object value = evaluate(token);
      if (token.kind != Kind::CloseParen) {
        report(msg::kExpectedCloseParen);
        return value;  // goes on with the token found
      }
      token = nextExprSkip();
      return value;
    }
    case Kind::Identifier: {
      const Object::Ptr found = symbols_->lookup(token.text);
      // The cost is tested before the value is copied. When the budget is spent, Eof in `token`
      // stops the operator loops above.
      if (found && !countCopy(*found)) {
        token = TemplateToken(Kind::Eof, "", 0, lexer_.line());
        return Object(std::string());
      }
      // An unknown name counts as an empty text, without a message.
      Object value = found ? *found : Object(std::string());
      token = nextExprSkip();
      return value;
    }
    case Kind::Integer:
    case Kind::String: {
      Object value(std::move(token.text));
      token = nextExprSkip();
      return value;
    }
    case Kind::UserMacro: {
      std::string text;
      // Optional because the collecting output is made in one of two ways: tied to the current
      // output when there is one, on its own otherwise.
      std::optional<TemplateOutput> collected;
      if (out_ != nullptr) {
        collected.emplace(text, *out_);
      } else {
        collected.emplace(text);
      }
      callWord(token, *collected);
      // Must follow the call, which reads its parameter list from the lexer itself.
      token = nextExprSkip();
      return Object(std::move(text));
    }
    default:
      break;
  }
  if (isBuiltin(token.kind)) {
    Object value(hooks_->builtin(*this, token));
    token = nextExprSkip();
    return value;
  }
  // Any other token stands as the value as it is.
  Object value(token);
  token = nextExprSkip();
  return value;
}

void TemplateParser::executeBlock() {
  NestingGuard guard;
  if (!guard.ok()) {
    abortTooDeep();
    return;
  }
  if (!takePlainBrace('{')) {
    const TemplateToken open = nextExprSkip();
    // A missing brace is reported, but the token is used up and the block is still run up to its
    // close brace.
    if (open.kind != Kind::OpenBrace) report(msg::kExpectedOpenBrace, open);
  }
  ++blockDepth_;
  // No depth is counted here, unlike in skipBlock(): directives inside consume their own blocks,
  // so the first close brace that arrives belongs to this one.
  for (;;) {
    writeBulkText();
    if (takePlainBrace('}')) break;
    const TemplateToken token = nextText();
    if (token.kind == Kind::Eof) {
      report(msg::kUnexpectedEof);
      break;
    }
    if (token.kind == Kind::CloseBrace) break;
    item(token);
  }
  --blockDepth_;
}

// Runs one pass of a loop body and tells whether another may follow. Going back to the start of
// the body is left to the caller.
bool TemplateParser::executeLoopBody() {
  NestingGuard guard;
  if (!guard.ok()) {
    abortTooDeep();
    return false;
  }
  if (!takePlainBrace('{')) {
    const TemplateToken open = nextExprSkip();
    if (open.kind != Kind::OpenBrace) report(msg::kExpectedOpenBrace, open);
  }
  ++blockDepth_;
  // While this is above 0, item() accepts loop control tokens from nested blocks.
  ++loopDepth_;
  bool goOn = true;
  for (;;) {
    writeBulkText();
    if (takePlainBrace('}')) break;
    const TemplateToken token = nextText();
    if (token.kind == Kind::Eof) {
      // A body cut by the end of the input stops its loop: going on would read it forever.
      report(msg::kUnexpectedEof);
      goOn = false;
      break;
    }
    // A Next leaves the position in the middle of the body, so after this return the caller cannot
    // assume that the lexer stands behind the close brace.
    if (token.kind == Kind::CloseBrace || token.kind == Kind::Next) break;
    if (token.kind == Kind::Last) {
      goOn = false;
      break;
    }
    item(token);
    // Set by item() in a block nested in this body. It is cleared before leaving, otherwise it
    // would also end a pass of the surrounding loop.
    if (loopControl_ != LoopControl::None) {
      goOn = loopControl_ == LoopControl::Next;
      loopControl_ = LoopControl::None;
      break;
    }
  }
  --loopDepth_;
  --blockDepth_;
  // An abort ends the loop even if the pass itself asked for another.
  return goOn && !aborted_;
}

// Passes over a block that is not to be run, such as "{a{b}c}" with depths 1, 2, 1, 0. In contrast
// to quietBlock() it reports a missing block and does not give back what it read.
bool TemplateParser::skipBlock() {
  TemplateToken token = nextText();
  while (token.kind == Kind::Whitespace) token = nextText();
  if (token.kind != Kind::OpenBrace) {
    report(msg::kExpectedBlock);
    return false;
  }
  for (int depth = 1; depth > 0;) {
    token = nextText();
    if (token.kind == Kind::Eof) {
      report(msg::kExpectedBlock);
      return false;
    }
    if (token.kind == Kind::OpenBrace) ++depth;
    if (token.kind == Kind::CloseBrace) --depth;
  }
  return true;
}

// Collects the source of a block, outer braces included, so that it can be read again as a block.
// `line` is that of the open brace. On false nothing is reported and `body` may hold a part.
bool TemplateParser::captureBlock(std::string& body, int& line) {
  TemplateToken token = nextText();
  while (token.kind == Kind::Whitespace) token = nextText();
  if (token.kind != Kind::OpenBrace) return false;
  line = token.line;
  body = token.text;
  for (int depth = 1; depth > 0;) {
    token = nextText();
    if (token.kind == Kind::Eof) return false;
    // These tokens carry their text without the backslash. It is put back so that a second reading
    // sees the same tokens.
    if (token.kind == Kind::Escape || token.kind == Kind::JoinLine) body += '\\';
    body += token.text;
    if (token.kind == Kind::OpenBrace) ++depth;
    if (token.kind == Kind::CloseBrace) --depth;
  }
  return true;
}

}  // namespace TPT
