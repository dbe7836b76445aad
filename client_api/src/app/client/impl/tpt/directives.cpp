// The directives, macro calls and keyword built-ins of the engine (the hooks every parser starts
// with).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "app/client/impl/tpt/template_limits.h"
#include "app/client/impl/tpt/template_messages.h"
#include "app/client/impl/tpt/template_parser.h"

namespace TPT {
namespace {

using Kind = TokenKind;
using Values = std::vector<Object>;

// ---- Values ----

// A copy of every level of `source` (so no assignment can make a value hold itself), within the
// bounds on depth and count; `count` and `bytes` grow by the values and text bytes copied. False
// when a bound was passed (the run has then ended).
bool deepCopy(TemplateParser& parser, const Object& source, Object& target, int depth,
              std::size_t& count, std::size_t& bytes) {
  // `count` and `bytes` run through the whole recursion, so the bound holds for the value as a
  // whole and not for each level. The check comes before anything is copied.
  if (++count > kMaxValueCount) {
    parser.abortRun(msg::kValueTooLarge);
    return false;
  }
  if (depth > kMaxValueDepth) {
    parser.abortRun(msg::kNestingTooDeep);
    return false;
  }
  if (source.isArray()) {
    // Each level is built aside and moved into the target once complete, so a copy that fails
    // leaves the target as it was.
    Object made(Object::ARRAY);
    Object::Array& slots = made.array();
    slots.reserve(source.arrayValue().size());
    for (const Object::Ptr& slot : source.arrayValue()) {
      // An unassigned slot stays unassigned, which keeps the positions of the slots after it.
      if (!slot) {
        slots.emplace_back();
        continue;
      }
      auto copy = std::make_shared<Object>();
      if (!deepCopy(parser, *slot, *copy, depth + 1, count, bytes)) return false;
      slots.push_back(std::move(copy));
    }
    target = std::move(made);
  } else if (source.isHash()) {
    Object made(Object::HASH);
    Object::Hash& entries = made.hash();
    for (const auto& [key, entry] : source.hashValue()) {
      // An entry without a value gets a default-made object instead, so the copy has no null
      // entries.
      auto copy = std::make_shared<Object>();
      if (entry && !deepCopy(parser, *entry, *copy, depth + 1, count, bytes)) return false;
      entries.emplace(key, std::move(copy));
    }
    target = std::move(made);
  } else {
    if (source.isScalar()) bytes += source.scalarText().size();
    target = source;
  }
  return true;
}

bool copyValue(TemplateParser& parser, const Object& source, Object& target) {
  if (source.isScalar()) {
    // One value and its bytes, as deepCopy counts them; the target's text buffer is reused (a
    // loop variable takes a scalar each pass).
    if (!parser.countWork(kValueWork + source.scalarText().size())) return false;
    target.text() = source.scalarText();
    return true;
  }
  // The copy is finished in `made` before the target changes, so a source that shares slots with
  // the target is still intact while it is read.
  std::size_t count = 0;
  std::size_t bytes = 0;
  Object made;
  const bool copied = deepCopy(parser, source, made, 0, count, bytes);
  // What the copy cost counts also when a bound ended it.
  if (!parser.countWork(kValueWork * count + bytes) || !copied) return false;
  target = std::move(made);
  return true;
}

// One value as it is, or an array of copies of several.
bool copyValues(TemplateParser& parser, const Values& values, Object& target) {
  // Values 1 and 2 make an array of two slots, a single 1 stays a scalar. The outer array only
  // wraps the values; copyValue then copies every level. No values would give an empty array, so
  // callers handle that case first.
  if (values.size() == 1) return copyValue(parser, values[0], target);
  Object made(Object::ARRAY);
  for (const Object& value : values) made.array().push_back(std::make_shared<Object>(value));
  return copyValue(parser, made, target);
}

// ---- Conditions and loops ----

enum class Condition { Failed, True, False };

Condition condition(TemplateParser& parser) {
  Values values;
  if (!parser.readParams(values)) return Condition::Failed;
  if (values.empty()) {
    parser.report(msg::kExpectedExpression);
    return Condition::Failed;
  }
  // Extra values are reported but do not fail the condition; the first one decides.
  if (values.size() > 1) parser.report(msg::kExtraParameters);
  if (!values[0].isScalar()) {
    parser.report(msg::kExcpectedScalar);
    return Condition::Failed;
  }
  return integerValue(values[0].scalarText()) != 0 ? Condition::True : Condition::False;
}

// Executes or skips a branch by its condition; false when the condition could not be read.
bool branch(TemplateParser& parser, bool& taken) {
  // `taken` is only ever set to true here, so a caller must start it as false and can pass it
  // through a chain of branches.
  const Condition result = condition(parser);
  if (result == Condition::Failed) return false;
  if (result == Condition::True) {
    parser.executeBlock();
    taken = true;
  } else {
    parser.skipBlock();
  }
  return true;
}

void ifDirective(TemplateParser& parser) {
  // Runs at most one branch of the chain. With the conditions 0, 1, 1 and an else, the second
  // block is executed and the others are read past.
  bool taken = false;
  if (!branch(parser, taken)) return;
  for (;;) {
    if (parser.aborted()) return;
    // What follows a block may be ordinary text. The mark lets the lexer go back, so a token that
    // is neither elsif nor else, and whatever was skipped in front of it, is read again by the
    // caller.
    const TemplateLexer::Mark mark = parser.lexer().mark();
    const TemplateToken next = parser.nextExprSkip();
    if (next.kind == Kind::Elsif) {
      // Once a branch has run, later ones must still be consumed, or their parameters and blocks
      // would be taken for template text.
      if (taken) {
        Values dropped;  // read and evaluated: calls in it run
        if (!parser.readParams(dropped)) return;
        parser.skipBlock();
      } else if (!branch(parser, taken)) {
        return;
      }
      continue;
    }
    if (next.kind == Kind::Else) {
      if (taken) {
        parser.skipBlock();
      } else {
        parser.executeBlock();
      }
      return;
    }
    parser.lexer().reset(mark);
    return;
  }
}

// Reads the rest of a block whose "{" has been read, up to its matching "}".
void skipRest(TemplateParser& parser) {
  // The opening brace already read counts as depth 1. For "a{b}c}" the depth goes 1, 2, 1, 0 and
  // reading stops after the last brace.
  for (int depth = 1; depth > 0;) {
    const TemplateToken token = parser.nextText();
    if (token.kind == Kind::Eof) return;
    if (token.kind == Kind::OpenBrace) ++depth;
    if (token.kind == Kind::CloseBrace) --depth;
  }
}

void foreachDirective(TemplateParser& parser) {
  // The loop variable is "." unless an identifier stands before the parameters. When there is
  // none, the token read to find out is given back through the mark.
  std::string name = ".";
  const TemplateLexer::Mark before = parser.lexer().mark();
  const TemplateToken first = parser.nextExprSkip();
  if (first.kind == Kind::Identifier) {
    name = first.text;
  } else {
    parser.lexer().reset(before);
  }
  Values values;
  if (!parser.readParams(values)) return;
  // Holding the pointer keeps the object alive for the passes, whatever the body does with the
  // name.
  const Object::Ptr variable = parser.symbols().lookupOrCreate(name);
  if (!variable) {
    parser.report(msg::kInvalidIdentifier);
    parser.skipBlock();
    return;
  }
  // The start of the block. Every pass begins here and puts the lexer back here, so the lexer is
  // in the same place after no pass, after many, or after an early stop, and the one skipBlock at
  // the end moves it past the block.
  const TemplateLexer::Mark start = parser.lexer().mark();
  // One pass; false when the loop is to stop.
  auto pass = [&](const Object* value) {
    if (!parser.countPass()) return false;
    if (value == nullptr) {
      *variable = Object(std::string());  // an unassigned slot reads as an empty text
    } else if (!copyValue(parser, *value, *variable)) {
      return false;
    }
    const bool goOn = parser.executeLoopBody();
    parser.lexer().reset(start);
    return goOn;
  };
  // A single empty text means nothing to loop over. An empty array gives no pass either, but two
  // empty texts give two.
  const bool none = values.size() == 1 && values[0].isScalar() && values[0].scalarText().empty();
  bool goOn = !none;
  for (std::size_t i = 0; goOn && i < values.size(); ++i) {
    // Arrays are opened one level deep: "a" and an array of "b" and "c" give the passes a, b, c.
    // An array inside an array is handed over as one value.
    if (values[i].isArray()) {
      for (const Object::Ptr& slot : values[i].arrayValue()) {
        goOn = pass(slot.get());
        if (!goOn) break;
      }
    } else {
      goOn = pass(&values[i]);
    }
  }
  parser.skipBlock();
}

void whileDirective(TemplateParser& parser) {
  // Taken before the condition, so going back here reads and evaluates the condition again for
  // each pass.
  const TemplateLexer::Mark start = parser.lexer().mark();
  for (;;) {
    const Condition result = condition(parser);
    if (result == Condition::Failed) return;
    if (result == Condition::False) {
      parser.skipBlock();
      return;
    }
    // Counted before the body runs, so a loop with an empty body is bounded too.
    if (!parser.countPass()) return;
    // When the body stops early, the lexer stands somewhere inside the block and not at its start,
    // so skipBlock would not fit here.
    if (!parser.executeLoopBody()) {
      skipRest(parser);  // after @last (or the end of the input)
      return;
    }
    parser.lexer().reset(start);
  }
}

// ---- Assignments ----

enum class Assign { Set, SetIf, Push, Unset, Keys };

void assignDirective(TemplateParser& parser, Assign kind) {
  std::string name;
  Values values;
  // The values are evaluated before the kind is looked at, so calls in them run even when SetIf
  // then leaves the variable alone.
  if (!parser.readParamsWithName(name, values)) return;
  SymbolTable& symbols = parser.symbols();
  switch (kind) {
    case Assign::SetIf:
      // Continues as a plain Set only when the variable is empty and there is a value to give it.
      if (!symbols.isEmpty(name) || values.empty()) return;
      [[fallthrough]];
    case Assign::Set: {
      // Set without a value empties the variable; copyValues would make it an empty array.
      if (values.empty()) {
        symbols.set(name, std::string());
        return;
      }
      const Object::Ptr target = symbols.lookupOrCreate(name);
      if (!target) {
        parser.report(msg::kInvalidSymbol);
        return;
      }
      copyValues(parser, values, *target);
      return;
    }
    case Assign::Push: {
      const Object::Ptr target = symbols.lookupOrCreate(name);
      if (!target) {
        parser.report(msg::kInvalidSymbol);
        return;
      }
      // An array grows by one slot a push; without a bound a loop of pushes could fill the memory.
      if (target->isArray() && target->array().size() >= kMaxValueCount) {
        parser.abortRun(msg::kValueTooLarge);
        return;
      }
      // The slot is filled before the target is touched, so a failed copy adds nothing and a
      // variable can be pushed onto itself. Several values go into one slot as an array: pushing 1
      // and 2 adds one slot, not two. Without values the slot holds an empty text.
      auto slot = std::make_shared<Object>(std::string());
      if (!values.empty() && !copyValues(parser, values, *slot)) return;
      // A target of another kind loses its old value: pushing "b" onto the scalar "a" leaves an
      // array holding only "b".
      if (!target->isArray()) *target = Object(Object::ARRAY);
      target->array().push_back(std::move(slot));
      return;
    }
    case Assign::Unset:
      if (!values.empty()) parser.report(msg::kUnsetTakesId);
      symbols.clear(name);
      return;
    case Assign::Keys: {
      if (values.size() != 1) {
        parser.report(msg::kKeysTakesTwo);
        return;
      }
      const Object::Ptr target = symbols.lookupOrCreate(name);
      if (!target) {
        parser.report(msg::kInvalidSymbol);
        return;
      }
      // The list is completed before the target is replaced, so a hash can be overwritten with its
      // own keys. The work is counted first, one unit for the list and one for each key: a hash of
      // 3 entries costs 4 times kValueWork.
      Object keys(Object::ARRAY);
      if (values[0].isHash() &&
          !parser.countWork(kValueWork * (1 + values[0].hashValue().size()))) {
        return;
      }
      if (values[0].isHash()) {
        for (const auto& entry : values[0].hashValue()) {
          keys.array().push_back(Object::scalar(entry.first));
        }
      }
      *target = std::move(keys);
      // A value that is no hash is reported after the target has become an empty array.
      if (!values[0].isHash()) parser.report(msg::kExpectedHash);
      return;
    }
  }
}

void popDirective(TemplateParser& parser) {
  std::vector<std::string> names;
  // Names are read here, not values, because the array named second is itself changed.
  if (!parser.readNameList(names)) return;
  if (names.size() != 2) {
    parser.report(msg::kPopTakesTwo);
    return;
  }
  SymbolTable& symbols = parser.symbols();
  const Object::Ptr target = symbols.lookupOrCreate(names[0]);
  if (!target) {
    parser.report(msg::kInvalidFirst);
    return;
  }
  const Object::Ptr source = symbols.lookupOrCreate(names[1]);
  if (!source || !source->isArray()) {
    *target = Object(std::string());
    parser.report(source ? msg::kSecondMustBeArray : msg::kInvalidSecond);
    return;
  }
  Object::Array& slots = source->array();
  if (slots.empty()) {
    *target = Object(std::string());  // nothing to take: the target is emptied
    return;
  }
  // The pointer keeps the slot alive after pop_back, which also lets the target be the array it is
  // taken from.
  const Object::Ptr last = slots.back();
  slots.pop_back();
  // The slot has left the array by now; if the work bound is passed here, the target keeps its old
  // value.
  if (last && !parser.countCopy(*last)) return;
  *target = last ? Object(*last) : Object(std::string());
}

// ---- Macros ----

void macroDirective(TemplateParser& parser) {
  // Macros can be declared only outside any block.
  if (parser.blockDepth() != 0) {
    parser.report(msg::kMacroInSubBlock);
    return;
  }
  // The declaration is read token by token, not with readParams, because its names are being
  // declared and must not be evaluated as expressions.
  TemplateToken token = parser.nextExprSkip();
  if (token.kind == Kind::Eof) return;
  if (token.kind != Kind::OpenParen) {
    parser.report(msg::kExpectedMacroDeclaration);
    return;
  }
  token = parser.nextExprSkip();
  if (token.kind == Kind::Eof) return;
  if (token.kind != Kind::Identifier) {
    parser.report(msg::kMacroRequiresName);
    return;
  }
  const std::string name = token.text;
  Macro macro;
  token = parser.nextExprSkip();
  if (token.kind == Kind::Comma) {
    for (;;) {
      token = parser.nextExprSkip();
      if (token.kind != Kind::Identifier) {
        parser.report(msg::kExpectedIdentifier, token);
        return;
      }
      // Parameter names become keys of the top-level hash when the macro is called, so a name that
      // points into an array or a hash cannot be used.
      if (token.text.find_first_of("{[") != std::string::npos) {
        parser.report(msg::kInvalidParameterName, token);
        return;
      }
      macro.params.push_back(token.text);
      token = parser.nextExprSkip();
      if (token.kind == Kind::CloseParen) break;
      if (token.kind != Kind::Comma) {
        parser.report(msg::kExpectedCommaOrClose, token);
        return;
      }
    }
  } else if (token.kind == Kind::Eof) {
    parser.report(msg::kUnexpectedEof);
    return;
  } else if (token.kind != Kind::CloseParen) {
    parser.report(msg::kExpectedCloseParenthesis, token);
    return;
  }
  // The body is kept as source text with its line and is not executed now; each call parses it
  // again.
  if (!parser.captureBlock(macro.body, macro.line)) {
    parser.report(msg::kExpectedMacroBody);
    return;
  }
  // Reached only after a complete declaration, so a faulty one leaves an earlier macro of that
  // name in place. A valid one replaces it.
  parser.macros()[name] = std::move(macro);
}

// True when a parser for an include or a call may be made below `parser`; otherwise the run
// ends.
bool mayNest(TemplateParser& parser) {
  // Two bounds apply: the number of calls in the run and the nesting of calls. The new parser
  // would be one level below this one, and its depth must stay under kMaxCallNesting.
  if (!parser.countCall()) return false;
  if (parser.callDepth() + 1 < kMaxCallNesting) return true;
  parser.abortRun(msg::kCallNestingTooDeep);
  return false;
}

void macroCall(TemplateParser& parser, const TemplateToken& token, TemplateOutput& out) {
  // Arguments are evaluated before the macro is looked up, so calls in them run even if the macro
  // turns out to be undefined.
  Values args;
  if (!parser.readParams(args)) return;
  // The token's text begins with one character that is not part of the name under which the macro
  // was stored.
  const auto found = parser.macros().find(token.text.substr(1));
  if (found == parser.macros().end()) {
    parser.report(msg::kUndefinedMacro + token.text);
    return;
  }
  if (!mayNest(parser)) return;
  // The body is parsed anew at each call, so its size is charged each time.
  if (!parser.countWork(found->second.body.size())) return;
  // The body may redefine the macro: the call keeps its own copies of the body (in the buffer)
  // and of the parameter names.
  const std::vector<std::string> params = found->second.params;
  const int bodyLine = found->second.line;
  auto buffer = SourceBuffer::fromMemory(found->second.body);
  Object::Hash& top = parser.symbols().root()->hash();
  // Parameters are set as top-level variables and put back afterwards.
  std::vector<std::pair<bool, Object::Ptr>> saved;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto old = top.find(params[i]);
    // The old value is saved before the new one is copied. If that copy fails, the saved list
    // still covers each parameter changed so far, and so the loop at the end goes by its size and
    // not by the number of parameters.
    saved.emplace_back(old != top.end(), old != top.end() ? old->second : nullptr);
    auto value = std::make_shared<Object>(std::string());
    // A parameter without an argument is an empty text; arguments beyond the parameters are
    // ignored.
    if (i < args.size() && !copyValue(parser, args[i], *value)) break;
    top[params[i]] = std::move(value);
  }
  // After a failed copy the body is not run, but control still reaches the part that restores the
  // variables.
  if (!parser.aborted()) {
    TemplateParser body(*buffer, parser, bodyLine);
    body.setOutput(out);
    body.executeBlock();
    // The body's own messages are dropped; a bound that ended it ends the caller too.
    if (body.aborted()) parser.abortRun(body.abortMessage());
  }
  // Put back in reverse, so a name given twice ends as it was before the call.
  for (std::size_t i = saved.size(); i-- > 0;) {
    if (saved[i].first) {
      top[params[i]] = saved[i].second;
    } else {
      top.erase(params[i]);
    }
  }
}

// ---- Includes ----

// A name that could leave the bundle: absolute, with a ".." component, a ":" or a NUL byte.
bool leavesBundle(const std::string& name) {
  if (name.empty() || name[0] == '/') return true;
  if (name.find(':') != std::string::npos || name.find('\0') != std::string::npos) return true;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = name.find('/', begin);
    const std::size_t size = (end == std::string::npos ? name.size() : end) - begin;
    // Only a whole component counts: "a/../b" is refused at its second component, while "a..b" and
    // "..." pass.
    if (name.compare(begin, size, "..") == 0 && size == 2) return true;
    if (end == std::string::npos) return false;
    begin = end + 1;
  }
}

// The first candidate that can be read and holds at least one byte; empty when none.
std::unique_ptr<SourceBuffer> findInclude(TemplateParser& parser, const std::string& name) {
  if (leavesBundle(name)) return nullptr;
  const std::vector<std::string>& paths = parser.includePaths();
  const std::string& own = parser.templateDirectory();
  // The bare name: in the template's own folder only.
  const bool ownToo = !own.empty() && std::find(paths.begin(), paths.end(), own) == paths.end();
  for (std::size_t i = 0; i < paths.size() + (ownToo ? 1 : 0); ++i) {
    const std::string& directory = i < paths.size() ? paths[i] : own;
    if (directory.empty()) continue;  // would name a file from the root or the working folder
    // Some include paths count only when they are existing folders; the others are tried without
    // this check.
    if (i < paths.size() && parser.includePathWhenFolder(i)) {
      struct stat info {};
      if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    }
    // Each attempt to open a file is charged, found or not, so a loop of failing includes is
    // bounded as well.
    if (!parser.countWork(kFileWork)) return nullptr;
    auto buffer = SourceBuffer::fromFile(directory + "/" + name);
    if (buffer->more()) return buffer;
  }
  return nullptr;
}

// Reads the one scalar parameter of @include, @includetext or @using; false after a message.
bool nameParameter(TemplateParser& parser, const char* countMessage, const char* kindMessage,
                   std::string& name) {
  Values values;
  if (!parser.readParams(values)) return false;
  // The parameter list has been consumed by now, so after a message parsing goes on behind it.
  if (values.size() != 1) {
    parser.report(countMessage);
    return false;
  }
  if (!values[0].isScalar()) {
    parser.report(kindMessage);
    return false;
  }
  name = values[0].scalarText();
  return true;
}

void includeDirective(TemplateParser& parser, bool asText) {
  std::string name;
  if (!nameParameter(parser, asText ? msg::kIncludeTextCount : msg::kIncludeCount,
                     msg::kIncludeString, name)) {
    return;
  }
  std::unique_ptr<SourceBuffer> buffer = findInclude(parser, name);
  // findInclude returns null both when no file fits and when the work bound ended the run. Testing
  // for the end first avoids a message about an unreadable file in the second case.
  if (parser.aborted()) return;
  if (!buffer) {
    parser.report(msg::kCouldNotRead + name);
    return;
  }
  // The text goes out as it is: directives in it are not executed, so no parser is made and no
  // nesting is counted.
  if (asText) {
    // Chunk by chunk, so a large file stops at the output budget.
    TemplateOutput& out = parser.output();
    std::size_t written = 0;
    do {
      // The buffer keeps what it has read, so only the new part is written: when held() grows from
      // 100 to 250, the second pass writes bytes 100 to 249. data() is asked again each time
      // because loading may move the bytes.
      out.write(buffer->data() + written, buffer->held() - written);
      written = buffer->held();
    } while (!out.exceeded() && buffer->loadChunk());
    return;
  }
  if (!mayNest(parser)) return;
  TemplateParser included(*buffer, parser, 1);
  included.run(parser.output());
  // Unlike those of a macro body, the messages of an included template are passed on to the
  // including one.
  parser.addMessages(included.errors());
  if (included.aborted()) parser.abortRun(included.abortMessage(), true);
}

void usingDirective(TemplateParser& parser) {
  std::string name;
  nameParameter(parser, msg::kUsingCount, msg::kUsingString, name);
}

void directive(TemplateParser& parser, const TemplateToken& token) {
  switch (token.kind) {
    case Kind::If:
      return ifDirective(parser);
    case Kind::Foreach:
      return foreachDirective(parser);
    case Kind::While:
      return whileDirective(parser);
    case Kind::Set:
      return assignDirective(parser, Assign::Set);
    case Kind::SetIf:
      return assignDirective(parser, Assign::SetIf);
    case Kind::Push:
      return assignDirective(parser, Assign::Push);
    case Kind::Unset:
      return assignDirective(parser, Assign::Unset);
    case Kind::Keys:
      return assignDirective(parser, Assign::Keys);
    case Kind::Pop:
      return popDirective(parser);
    case Kind::Macro:
      return macroDirective(parser);
    case Kind::Include:
      return includeDirective(parser, false);
    case Kind::IncludeText:
      return includeDirective(parser, true);
    case Kind::Using:
      return usingDirective(parser);
    default:
      return;
  }
}

// ---- Keyword built-ins ----

std::string compare(TemplateParser& parser, const Values& values) {
  // With one value the result is "-1" and with none it is empty, each after a message.
  if (values.size() < 2) {
    parser.report(msg::kCompareCount);
    return values.empty() ? std::string() : std::string("-1");
  }
  if (values.size() > 2) parser.report(msg::kCompareExtra);
  if (!values[0].isScalar() || !values[1].isScalar()) {
    parser.report(msg::kExpectedScalar);
    return std::string();
  }
  // Texts are compared byte by byte and not as numbers, so "10" comes before "9" and gives "-1".
  // Only the sign of the result is defined, so it is reduced to -1, 0 or 1.
  const int order = values[0].scalarText().compare(values[1].scalarText());
  return order < 0 ? "-1" : order > 0 ? "1" : "0";
}

std::string empty(TemplateParser& parser, const Values& values) {
  // No value counts as empty. The text "0" does not, as only its length is tested; an array or a
  // hash gives a message and an empty result.
  if (values.empty()) return "1";
  std::string result;
  if (values[0].isScalar()) {
    result = values[0].scalarText().empty() ? "1" : "0";
  } else {
    parser.report(msg::kExpectedScalar);
  }
  if (values.size() > 1) parser.report(msg::kEmptyCount);
  return result;
}

std::string kindTest(TemplateParser& parser, const Values& values, Object::Type type,
                     const char* extraMessage) {
  if (values.size() > 1) parser.report(extraMessage);
  // Only the first value is tested; without any the answer is "0".
  return !values.empty() && values[0].type() == type ? "1" : "0";
}

std::string rand(TemplateParser& parser, const Values& values) {
  std::int64_t modulus = -1;
  if (values.size() > 1) parser.report(msg::kRandCount);
  if (!values.empty()) {
    if (values[0].isScalar()) {
      modulus = integerValue(values[0].scalarText());
    } else {
      parser.report(msg::kExpectedScalar);
    }
  }
  RandomState& random = parser.random();
  // Seeded at the first use only, from the time and the process number. A generator that already
  // has a seed continues its sequence.
  if (!random.seeded()) {
    random.seed(RandomState::seedOf(static_cast<std::uint32_t>(std::time(nullptr)),
                                    static_cast<std::uint32_t>(getpid())));
  }
  const std::int64_t value = random.next();
  if (modulus == 0) return "0";  // no remainder by 0: the result is 0
  return decimalText(value % modulus);
}

std::string size(const Values& values) {
  // A hash entry counts twice, for its key and its value. An array of 3 slots, a hash of 2 entries
  // and the text "x" give 3 + 4 + 1 = 8; an empty text adds nothing.
  std::int64_t total = 0;
  for (const Object& value : values) {
    if (value.isArray()) {
      total += static_cast<std::int64_t>(value.arrayValue().size());
    } else if (value.isHash()) {
      total += 2 * static_cast<std::int64_t>(value.hashValue().size());
    } else if (value.isScalar() && !value.scalarText().empty()) {
      total += 1;
    }
  }
  return decimalText(total);
}

std::string builtin(TemplateParser& parser, const TemplateToken& token) {
  Values values;
  // The parameters are read once for all built-ins, so each of the functions above gets values
  // already evaluated. A list that cannot be read gives an empty result.
  if (!parser.readParams(values)) return std::string();
  switch (token.kind) {
    case Kind::Compare:
      return compare(parser, values);
    case Kind::Empty:
      return empty(parser, values);
    case Kind::IsArray:
      return kindTest(parser, values, Object::ARRAY, msg::kIsArrayExtra);
    case Kind::IsHash:
      return kindTest(parser, values, Object::HASH, msg::kIsHashExtra);
    case Kind::IsScalar:
      return kindTest(parser, values, Object::SCALAR, msg::kIsScalarExtra);
    case Kind::Rand:
      return rand(parser, values);
    case Kind::Size:
      return size(values);
    default:
      return std::string();
  }
}

}  // namespace

std::shared_ptr<const DirectiveHooks> engineDirectiveHooks() {
  // Built once, at the first call; the language makes this initialisation safe between threads.
  // All parsers share the object, and it is const so that none can change the hooks of the others.
  static const std::shared_ptr<const DirectiveHooks> hooks = [] {
    auto made = std::make_shared<DirectiveHooks>();
    made->directive = directive;
    made->macroCall = macroCall;
    made->builtin = builtin;
    return made;
  }();
  return hooks;
}

}  // namespace TPT
