/*
 * Implements the functions templates can call by name. Each one writes its result straight to the
 * output and returns true when its arguments were not acceptable, so a true result can still come
 * with text already written. Registration puts them in the table under their template names.
 * Lengths, positions and widths count bytes, not characters.
 */
#include "app/client/impl/tpt/builtin_functions.h"

#include <cstdint>
#include <stdexcept>

#include "util/http_utils.h"

namespace TPT {
namespace {

using Args = std::vector<Object>;

std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  // Signed overflow is undefined in C++, so the addition is done unsigned and wraps: the largest
  // value plus 1 gives the smallest.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Adds the integer values of the scalars and of the scalar slots of arrays; false when an
// argument is neither.
bool addUp(const Args& args, std::int64_t& sum, std::int64_t& count) {
  // An argument of another kind clears `ok` but the rest is still added. Array slots that are
  // unassigned or hold no scalar are passed over without a failure, and nested arrays are not
  // entered.
  bool ok = true;
  sum = 0;
  count = 0;
  for (const Object& arg : args) {
    if (arg.isScalar()) {
      sum = wrapAdd(sum, integerValue(arg.scalarText()));
      ++count;
    } else if (arg.isArray()) {
      for (const Object::Ptr& slot : arg.arrayValue()) {
        if (slot && slot->isScalar()) {
          sum = wrapAdd(sum, integerValue(slot->scalarText()));
          ++count;
        }
      }
    } else {
      ok = false;
    }
  }
  return ok;
}

bool sum(TemplateOutput& out, Args& args) {
  std::int64_t total = 0;
  std::int64_t count = 0;
  const bool ok = addUp(args, total, count);
  // The total of the usable arguments is written even when the call reports a failure.
  out.write(decimalText(total));
  return !ok;
}

bool avg(TemplateOutput& out, Args& args) {
  std::int64_t total = 0;
  std::int64_t count = 0;
  addUp(args, total, count);
  // Integer division drops the fraction: 1 and 2 give 3 / 2 = 1. With nothing to count the result
  // is 0, which avoids a division by zero.
  out.write(decimalText(count == 0 ? 0 : total / count));
  return false;
}

bool length(TemplateOutput& out, Args& args) {
  if (args.size() != 1 || !args[0].isScalar()) {
    out.write("0");
    return true;
  }
  out.write(std::to_string(args[0].scalarText().size()));
  return false;
}

bool substr(TemplateOutput& out, Args& args) {
  if (args.size() < 2 || !args[0].isScalar() || !args[1].isScalar()) return true;
  if (args.size() > 2 && !args[2].isScalar()) return true;
  const std::string& text = args[0].scalarText();
  const std::int64_t start = atolValue(args[1].scalarText());
  // The sign is tested before the cast, as a negative start would turn into a huge unsigned one. A
  // start equal to the size is allowed and gives an empty text; one beyond it throws instead of
  // returning true.
  if (start < 0 || static_cast<std::uint64_t>(start) > text.size()) {
    throw std::out_of_range("invalid string position");
  }
  // Without a third argument, or with a negative one, the rest of the text is taken. "hello" with
  // 1 and 3 gives "ell"; with 1 and -1 it gives "ello".
  std::size_t count = std::string::npos;
  if (args.size() > 2) {
    const std::int64_t given = atolValue(args[2].scalarText());
    if (given >= 0) count = static_cast<std::size_t>(given);
  }
  out.write(text.substr(static_cast<std::size_t>(start), count));
  // A fourth argument is reported as a failure, though the text has been written.
  return args.size() > 3;
}

// The mapping is a template parameter, so each instance is a plain function with the signature the
// table needs.
template <char (*Map)(char)>
bool mapBytes(TemplateOutput& out, Args& args) {
  if (args.empty() || !args[0].isScalar()) return true;
  std::string text = args[0].scalarText();
  for (char& c : text) c = Map(c);
  out.write(text);
  return args.size() > 1;
}

// Plain ASCII, whatever the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool concat(TemplateOutput& out, Args& args) {
  // Arguments that are not scalars are left out and only mark the call as failed; the scalars
  // around them are still written.
  bool failed = false;
  for (const Object& arg : args) {
    if (arg.isScalar()) {
      out.write(arg.scalarText());
    } else {
      failed = true;
    }
  }
  return failed;
}

// Writes `text` `count` times, stopping once the output budget is spent.
void writeRepeated(TemplateOutput& out, const std::string& text, std::int64_t count) {
  // An empty text adds nothing to the output, so the budget would never stop a huge count.
  if (text.empty()) return;
  for (std::int64_t i = 0; i < count && !out.exceeded(); ++i) out.write(text);
}

bool twoScalars(const Args& args) {
  return args.size() == 2 && args[0].isScalar() && args[1].isScalar();
}

std::int64_t missing(const std::string& text, const Args& args) {
  const std::int64_t width = atolValue(args[1].scalarText());
  const auto size = static_cast<std::int64_t>(text.size());
  // Example: "abc" with width 5 needs 2 spaces. A width below the length gives 0, so padding never
  // shortens a text.
  return width > size ? width - size : 0;
}

bool lpad(TemplateOutput& out, Args& args) {
  if (!twoScalars(args)) return true;
  const std::string& text = args[0].scalarText();
  writeRepeated(out, " ", missing(text, args));
  out.write(text);
  return false;
}

bool rpad(TemplateOutput& out, Args& args) {
  if (!twoScalars(args)) return true;
  const std::string& text = args[0].scalarText();
  out.write(text);
  writeRepeated(out, " ", missing(text, args));
  return false;
}

bool repeat(TemplateOutput& out, Args& args) {
  if (!twoScalars(args)) return true;
  writeRepeated(out, args[0].scalarText(), atolValue(args[1].scalarText()));
  return false;
}

bool html(TemplateOutput& out, Args& args) {
  bool failed = false;
  for (const Object& arg : args) {
    if (arg.isScalar()) {
      out.write(htmlEscape(arg.scalarText()));
    } else {
      failed = true;
    }
  }
  return failed;
}

bool urlencode(TemplateOutput& out, Args& args) {
  bool failed = false;
  for (const Object& arg : args) {
    if (arg.isScalar()) {
      out.write(tarvo::urlEncode(arg.scalarText()));
    } else {
      failed = true;
    }
  }
  return failed;
}

}  // namespace

std::string htmlEscape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass over the source, so the "&" of an entity just added is not escaped again: "a<b"
  // becomes "a&lt;b". Escaping a result a second time would change it.
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

void registerEngineFunctions(FunctionTable& functions) {
  // Assigning by name replaces a function already registered under that name.
  functions["sum"] = sum;
  functions["avg"] = avg;
  functions["length"] = length;
  functions["substr"] = substr;
  functions["uc"] = mapBytes<upper>;
  functions["lc"] = mapBytes<lower>;
  // @eval is what index parts of names are evaluated with; @concat is the same function.
  functions["concat"] = concat;
  functions["eval"] = concat;
  functions["lpad"] = lpad;
  functions["rpad"] = rpad;
  functions["repeat"] = repeat;
  functions["html"] = html;
  functions["urlencode"] = urlencode;
}

}  // namespace TPT
