#include "app/client/impl/tpt/template_lexer.h"

#include <string>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/client/impl/tpt/nesting_guard.h"

namespace TPT {
namespace {

constexpr std::size_t kNoLineStart = static_cast<std::size_t>(-1);

// Bytes are bytes: classes are ASCII only, whatever the locale.
bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isIdStart(int c) { return isLetter(c) || c == '_' || c == '.'; }
bool isIdChar(int c) { return isIdStart(c) || isDigit(c); }
bool isBreak(int c) { return c == '\n' || c == '\r'; }
bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// The bytes that end a text token in text mode (a NUL ends the input), as a table: this test
// runs for every byte of plain text.
struct PlainTextTable {
  bool plain[256];
  constexpr PlainTextTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = true;
    for (char c : {'\0', ' ', '\t', '\n', '\r', '$', '@', '\\', '{', '}'}) {
      plain[static_cast<unsigned char>(c)] = false;
    }
  }
};
constexpr PlainTextTable kPlainText;
bool isPlainText(unsigned char c) { return kPlainText.plain[c]; }

// The position, from `p` on, of the first byte at which a run of plain text stops: a byte that
// is not plain text, unless it is a blank followed by a plain byte that is no whitespace (a lone
// blank between words). Looks only at bytes of whole 17-byte windows below `held` and gives the
// first position it could not decide; the byte loop of the caller goes on from there.
std::size_t skipPlainRun(const char* data, std::size_t p, std::size_t held) {
#if defined(__SSE2__)
  auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  auto bits = [](__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); };
  while (p + 17 <= held) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
    // The bytes that end a text token but the blank; blanks; the other whitespace bytes that
    // are plain text.
    const unsigned special = bits(_mm_or_si128(
        _mm_or_si128(_mm_or_si128(eq(v, '\0'), eq(v, '\t')),
                     _mm_or_si128(eq(v, '\n'), eq(v, '\r'))),
        _mm_or_si128(_mm_or_si128(eq(v, '$'), eq(v, '@')),
                     _mm_or_si128(eq(v, '\\'), _mm_or_si128(eq(v, '{'), eq(v, '}'))))));
    const unsigned blank = bits(eq(v, ' '));
    const unsigned otherSpace = bits(_mm_or_si128(eq(v, '\v'), eq(v, '\f')));
    // A blank stops the run unless the byte after it is plain and no whitespace; the byte after
    // the window is the 17th.
    const unsigned char after = static_cast<unsigned char>(data[p + 16]);
    const unsigned afterStops = !kPlainText.plain[after] || isSpace(after) ? 1u : 0u;
    const unsigned nextStops = ((special | blank | otherSpace) >> 1) | (afterStops << 15);
    const unsigned stop = special | (blank & nextStops);
    if (stop != 0) return p + static_cast<std::size_t>(__builtin_ctz(stop));
    p += 16;
  }
#else
  (void)data;
  (void)held;
#endif
  return p;
}

bool isDigitByte(unsigned char c) { return isDigit(c); }
bool isIdByte(unsigned char c) { return isIdChar(c); }

enum class Switch { None, IndentOn, IndentOff, BlankOn, BlankOff };

struct Keyword {
  TokenKind kind;
  Switch flip;
};

// Keyed by views of the literals below (which live for the whole run), so a word read from the
// buffer is looked up without making a text of it.
const std::unordered_map<std::string_view, Keyword>& keywords() {
  static const std::unordered_map<std::string_view, Keyword> table = {
      {"if", {TokenKind::If, Switch::None}},
      {"elsif", {TokenKind::Elsif, Switch::None}},
      {"else", {TokenKind::Else, Switch::None}},
      {"foreach", {TokenKind::Foreach, Switch::None}},
      {"while", {TokenKind::While, Switch::None}},
      {"next", {TokenKind::Next, Switch::None}},
      {"last", {TokenKind::Last, Switch::None}},
      {"set", {TokenKind::Set, Switch::None}},
      {"setif", {TokenKind::SetIf, Switch::None}},
      {"unset", {TokenKind::Unset, Switch::None}},
      {"push", {TokenKind::Push, Switch::None}},
      {"pop", {TokenKind::Pop, Switch::None}},
      {"keys", {TokenKind::Keys, Switch::None}},
      {"macro", {TokenKind::Macro, Switch::None}},
      {"include", {TokenKind::Include, Switch::None}},
      {"includetext", {TokenKind::IncludeText, Switch::None}},
      {"using", {TokenKind::Using, Switch::None}},
      {"compare", {TokenKind::Compare, Switch::None}},
      {"comp", {TokenKind::Compare, Switch::None}},
      {"strcmp", {TokenKind::Compare, Switch::None}},
      {"empty", {TokenKind::Empty, Switch::None}},
      {"size", {TokenKind::Size, Switch::None}},
      {"rand", {TokenKind::Rand, Switch::None}},
      {"isscalar", {TokenKind::IsScalar, Switch::None}},
      {"isarray", {TokenKind::IsArray, Switch::None}},
      {"ishash", {TokenKind::IsHash, Switch::None}},
      {"ignoreindent", {TokenKind::Comment, Switch::IndentOn}},
      {"tpt_ignoreindent", {TokenKind::Comment, Switch::IndentOn}},
      {"noignoreindent", {TokenKind::Comment, Switch::IndentOff}},
      {"tpt_noignoreindent", {TokenKind::Comment, Switch::IndentOff}},
      {"ignoreblankline", {TokenKind::Comment, Switch::BlankOn}},
      {"tpt_ignoreblankline", {TokenKind::Comment, Switch::BlankOn}},
      {"noignoreblankline", {TokenKind::Comment, Switch::BlankOff}},
      {"tpt_noignoreblankline", {TokenKind::Comment, Switch::BlankOff}},
  };
  return table;
}

}  // namespace

TemplateLexer::TemplateLexer(SourceBuffer& buffer, int line)
    : buffer_(buffer), line_(line), lineStart_(buffer.tell()) {}

void TemplateLexer::countLine() {
  ++line_;
  column_ = 0;
  lineStart_ = buffer_.tell();
}

void TemplateLexer::appendBreak(std::string& text, int c) {
  text += static_cast<char>(c);
  if (c == '\r') {
    const int d = get();
    if (d == '\n') {
      text += '\n';
    } else {
      unget(d);
    }
  }
}

std::string TemplateLexer::scanWhile(bool (*accept)(unsigned char)) {
  // Runs of plain bytes are taken straight from the buffer: this is the lexer's hot path.
  const std::size_t start = buffer_.tell();
  std::size_t p = start;
  for (;;) {
    const char* data = buffer_.data();
    const std::size_t held = buffer_.held();
    while (p < held && accept(static_cast<unsigned char>(data[p]))) ++p;
    if (p < held || !buffer_.loadChunk()) break;
  }
  buffer_.setPos(p);
  column_ += static_cast<int>(p - start);
  return std::string(buffer_.data() + start, p - start);
}

bool TemplateLexer::atShebang() {
  if (buffer_.tell() != 0) return false;
  while (buffer_.held() < 2 && buffer_.loadChunk()) {
  }
  return buffer_.held() >= 2 && buffer_.data()[0] == '#' && buffer_.data()[1] == '!';
}

TemplateToken TemplateLexer::shebang(int col, int ln) {
  std::string text;
  for (;;) {
    const int c = get();
    if (c < 0) break;
    if (isBreak(c)) {
      appendBreak(text, c);
      countLine();
      break;
    }
    text += static_cast<char>(c);
  }
  return TemplateToken(TokenKind::Comment, std::move(text), col, ln);
}

bool TemplateLexer::seek(std::size_t pos) {
  if (!buffer_.seek(pos)) return false;
  // A position right after a line break (or the first byte) begins a line.
  const bool begins = pos == 0 || isBreak(static_cast<unsigned char>(buffer_.data()[pos - 1]));
  lineStart_ = begins ? pos : kNoLineStart;
  return true;
}

void TemplateLexer::reset(const Mark& mark) {
  buffer_.setPos(mark.pos);
  line_ = mark.line;
  column_ = mark.column;
  lineStart_ = mark.lineStart;
}

void TemplateLexer::putBack(const TemplateToken& token) {
  const std::size_t pos = buffer_.tell();
  const std::size_t back = token.text.size() < pos ? token.text.size() : pos;
  buffer_.setPos(pos - back);
  column_ -= static_cast<int>(back);
}

std::string_view TemplateLexer::bulkText() {
  const std::size_t start = buffer_.tell();
  // The first byte may start "#!"; the switches change what whitespace writes.
  if (start == 0 || ignoreIndent_ || ignoreBlankLine_) return {};
  auto byteAt = [this](std::size_t i) -> int {
    if (i < buffer_.held()) return static_cast<unsigned char>(buffer_.data()[i]);
    while (i >= buffer_.held()) {
      if (!buffer_.loadChunk()) return -1;
    }
    return static_cast<unsigned char>(buffer_.data()[i]);
  };
  std::size_t end = start;
  int lines = 0;
  std::size_t lineStart = lineStart_;
  for (;;) {
    for (;;) {
      const char* data = buffer_.data();
      const std::size_t held = buffer_.held();
      end = skipPlainRun(data, end, held);
      while (end < held) {
        if (kPlainText.plain[static_cast<unsigned char>(data[end])]) {
          ++end;
        } else if (data[end] == ' ' && end + 1 < held &&
                   kPlainText.plain[static_cast<unsigned char>(data[end + 1])] &&
                   !isSpace(data[end + 1])) {
          // A lone blank between words: a run written as it is. (Vertical tabs and form feeds
          // are text of their own but a run takes them along.)
          end += 2;
        } else {
          break;
        }
      }
      if (end < held || !buffer_.loadChunk()) break;
    }
    int c = byteAt(end);
    if (c <= 0 || !isSpace(c)) break;
    // A whitespace stretch: line breaks before any blank are line-break tokens (counted); a
    // blank starts a run that takes every whitespace byte after it (not counted).
    std::size_t q = end;
    int breaks = 0;
    while (c == '\n' || c == '\r') {
      ++q;
      if (c == '\r' && byteAt(q) == '\n') ++q;
      ++breaks;
      lineStart = q;
      c = byteAt(q);
    }
    lines += breaks;
    if (c == ' ' || c == '\t') {
      const std::size_t runStart = q;
      while (isSpace(byteAt(q))) ++q;
      // A run before "@#" or "@<" is dropped or emptied: left to the token path.
      if (byteAt(q) == '@' && (byteAt(q + 1) == '#' || byteAt(q + 1) == '<')) {
        end = runStart;
        break;
      }
    }
    end = q;
  }
  if (end == start) return {};
  if (lines > 0) {
    line_ += lines;
    lineStart_ = lineStart;
    column_ = static_cast<int>(end - lineStart);
  } else {
    column_ += static_cast<int>(end - start);
  }
  buffer_.setPos(end);
  return std::string_view(buffer_.data() + start, end - start);
}

bool TemplateLexer::plainReference(std::string_view& key) {
  const std::size_t start = buffer_.tell();
  // Whether the byte at `i` is held (loading chunks as needed).
  auto held = [this](std::size_t i) {
    while (i >= buffer_.held()) {
      if (!buffer_.loadChunk()) return false;
    }
    return true;
  };
  if (!held(start + 1) || buffer_.data()[start] != '$' || buffer_.data()[start + 1] != '{') {
    return false;
  }
  std::size_t end = start + 2;
  for (;;) {
    if (!held(end)) return false;
    const unsigned char c = static_cast<unsigned char>(buffer_.data()[end]);
    if (c == '.' || !isIdChar(c)) break;
    ++end;
  }
  if (end == start + 2 || buffer_.data()[end] != '}') return false;
  buffer_.setPos(end + 1);
  column_ += static_cast<int>(end + 1 - start);
  key = std::string_view(buffer_.data() + start + 2, end - start - 2);
  return true;
}

bool TemplateLexer::plainBrace(char c) {
  const std::size_t start = buffer_.tell();
  while (start + 1 >= buffer_.held()) {
    if (!buffer_.loadChunk()) break;
  }
  if (start >= buffer_.held() || buffer_.data()[start] != c) return false;
  if (start + 1 < buffer_.held()) {
    const char d = buffer_.data()[start + 1];
    if (d == ' ' || d == '\t' || d == '\n' || d == '\r' || d == '@') return false;
  }
  buffer_.setPos(start + 1);
  ++column_;
  return true;
}

TemplateToken TemplateLexer::nextText() {
  const int col = column_;
  const int ln = line_;
  if (atShebang()) return shebang(col, ln);
  const std::size_t start = buffer_.tell();
  const int c = get();
  if (c < 0) return TemplateToken(TokenKind::Eof, "", col, ln);
  if (isPlainText(static_cast<unsigned char>(c))) {
    buffer_.setPos(start);
    --column_;
    return TemplateToken(TokenKind::Text, scanWhile(isPlainText), col, ln);
  }
  unget(c);
  return nextExpr();
}

TemplateToken TemplateLexer::nextExprSkip() {
  for (;;) {
    TemplateToken token = nextExpr();
    if (token.kind != TokenKind::Whitespace && token.kind != TokenKind::Comment) return token;
  }
}

TemplateToken TemplateLexer::nextExpr() {
  const int col = column_;
  const int ln = line_;
  if (atShebang()) return shebang(col, ln);
  const std::size_t start = buffer_.tell();
  const int c = get();
  auto make = [&](TokenKind kind, std::string text) {
    return TemplateToken(kind, std::move(text), col, ln);
  };
  if (c < 0) return make(TokenKind::Eof, "");
  switch (c) {
    case ' ':
    case '\t':
      return whitespaceRun(c, start, col, ln);
    case '\n':
    case '\r':
      return lineBreak(c, start, col, ln);
    case '!': {
      const int d = get();
      if (d == '=') return make(TokenKind::RelOp, "!=");
      unget(d);
      return make(TokenKind::Operator, "!");
    }
    case '<':
    case '=':
    case '>': {
      std::string text(1, static_cast<char>(c));
      const int d = get();
      if (d == '=') {
        text += '=';
      } else {
        unget(d);
      }
      return make(TokenKind::RelOp, std::move(text));
    }
    case '%':
    case '*':
    case '+':
    case '-':
    case '/':
      return make(TokenKind::Operator, std::string(1, static_cast<char>(c)));
    case '&':
    case '^':
    case '|': {
      const int d = get();
      if (d == c) return make(TokenKind::Operator, std::string(2, static_cast<char>(c)));
      unget(d);
      return make(TokenKind::Error, std::string(1, static_cast<char>(c)));
    }
    case '(':
      return make(TokenKind::OpenParen, "(");
    case ')':
      return make(TokenKind::CloseParen, ")");
    case ',':
      return make(TokenKind::Comma, ",");
    case '"':
    case '\'':
      return string(c, col, ln);
    case '$': {
      const int d = get();
      if (d != '{') {
        unget(d);
        return make(TokenKind::Text, "$");
      }
      std::string out = "${";
      const bool ok = reference(out, 1);
      return make(ok ? TokenKind::Identifier : TokenKind::Error, std::move(out));
    }
    case '@':
      return at(start, col, ln);
    case '\\': {
      const int d = get();
      if (isBreak(d)) {
        std::string text;
        appendBreak(text, d);
        countLine();
        return make(TokenKind::JoinLine, std::move(text));
      }
      // A backslash at the very end of the input stands for itself.
      if (d < 0) return make(TokenKind::Escape, "\\");
      return make(TokenKind::Escape, std::string(1, static_cast<char>(d)));
    }
    case '{':
    case '}':
      return brace(c, col, ln);
    default:
      break;
  }
  if (isDigit(c)) {
    std::string text(1, static_cast<char>(c));
    text += scanWhile(isDigitByte);
    return make(TokenKind::Integer, std::move(text));
  }
  if (isIdStart(c)) {
    std::string out(1, static_cast<char>(c));
    const bool ok = identifierRest(out, 1);
    return make(ok ? TokenKind::Identifier : TokenKind::Error, std::move(out));
  }
  return make(TokenKind::Error, std::string(1, static_cast<char>(c)));
}

TemplateToken TemplateLexer::whitespaceRun(int c, std::size_t start, int col, int ln) {
  std::string run(1, static_cast<char>(c));
  int d;
  while (isSpace(d = get())) run += static_cast<char>(d);
  unget(d);
  // Line breaks inside a run are not counted; only line-break tokens, braces, comments that
  // begin a line and line continuations advance the line number.
  const int a = get();
  if (a == '@') {
    const int b = get();
    if (b == '#') {
      // The run before a comment is dropped; the comment does not begin a line.
      std::string text = "@#";
      commentBody(text, false);
      return TemplateToken(TokenKind::Comment, std::move(text), col, ln);
    }
    if (b == '<') return TemplateToken(TokenKind::Whitespace, "", col, ln);
    unget(b);
  }
  unget(a);
  if (ignoreIndent_ && start == lineStart_) run.clear();
  return TemplateToken(TokenKind::Whitespace, std::move(run), col, ln);
}

TemplateToken TemplateLexer::lineBreak(int c, std::size_t start, int col, int ln) {
  std::string text;
  appendBreak(text, c);
  const bool begins = start == lineStart_;
  countLine();
  if (ignoreBlankLine_ && begins) text.clear();
  return TemplateToken(TokenKind::Whitespace, std::move(text), col, ln);
}

TemplateToken TemplateLexer::string(int quote, int col, int ln) {
  std::string raw(1, static_cast<char>(quote));
  std::string value;
  for (;;) {
    int c = get();
    if (c < 0 || isBreak(c)) {
      // Left open: the line break stays unread; the token holds what was read.
      unget(c);
      return TemplateToken(TokenKind::Error, std::move(raw), col, ln);
    }
    raw += static_cast<char>(c);
    if (c == quote) return TemplateToken(TokenKind::String, std::move(value), col, ln);
    if (c == '\\') {
      c = get();
      if (c < 0) return TemplateToken(TokenKind::Error, std::move(raw), col, ln);
      raw += static_cast<char>(c);
      switch (c) {
        case 'a':
          c = 7;
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        default:
          break;
      }
    }
    value += static_cast<char>(c);
  }
}

void TemplateLexer::commentBody(std::string& text, bool takeBreak) {
  for (;;) {
    const int c = get();
    if (c < 0) return;
    if (isBreak(c)) {
      if (!takeBreak) {
        unget(c);
        return;
      }
      appendBreak(text, c);
      countLine();
      return;
    }
    if (c == '\\') {
      const int d = get();
      if (isBreak(d)) {
        // The backslash and the line break form a line continuation of their own.
        unget(d);
        unget(c);
        return;
      }
      unget(d);
    }
    text += static_cast<char>(c);
  }
}

TemplateToken TemplateLexer::at(std::size_t start, int col, int ln) {
  const int d = get();
  if (isIdStart(d)) {
    std::string text = "@";
    text += static_cast<char>(d);
    text += scanWhile(isIdByte);
    const auto found = keywords().find(std::string_view(text).substr(1));
    if (found == keywords().end()) {
      return TemplateToken(TokenKind::UserMacro, std::move(text), col, ln);
    }
    switch (found->second.flip) {
      case Switch::IndentOn:
        ignoreIndent_ = true;
        break;
      case Switch::IndentOff:
        ignoreIndent_ = false;
        break;
      case Switch::BlankOn:
        ignoreBlankLine_ = true;
        break;
      case Switch::BlankOff:
        ignoreBlankLine_ = false;
        break;
      case Switch::None:
        break;
    }
    return TemplateToken(found->second.kind, std::move(text), col, ln);
  }
  if (d == '#') {
    std::string text = "@#";
    commentBody(text, start == lineStart_);
    return TemplateToken(TokenKind::Comment, std::move(text), col, ln);
  }
  if (d == '<') return TemplateToken(TokenKind::Whitespace, "", col, ln);
  if (d == '>') {
    int c;
    while (isSpace(c = get())) {
    }
    unget(c);
    return TemplateToken(TokenKind::Whitespace, "", col, ln);
  }
  unget(d);
  return TemplateToken(TokenKind::Text, "@", col, ln);
}

TemplateToken TemplateLexer::brace(int c, int col, int ln) {
  std::string text(1, static_cast<char>(c));
  int d;
  while ((d = get()) == ' ' || d == '\t') text += static_cast<char>(d);
  if (isBreak(d)) {
    appendBreak(text, d);
    countLine();
  } else if (d == '@') {
    const int e = get();
    if (e == '#') {
      text += "@#";
      commentBody(text, true);
    } else {
      unget(e);
      unget(d);
    }
  } else {
    unget(d);
  }
  return TemplateToken(c == '{' ? TokenKind::OpenBrace : TokenKind::CloseBrace, std::move(text),
                       col, ln);
}

bool TemplateLexer::identifierRest(std::string& out, int depth) {
  if (depth > kMaxNesting) {
    nestingExceeded_ = true;
    return false;
  }
  for (;;) {
    const int c = get();
    if (isIdChar(c)) {
      out += static_cast<char>(c);
      out += scanWhile(isIdByte);
      continue;
    }
    if (c == '$') {
      out += '$';
      const int d = get();
      if (d != '{') {
        // A "$" in a name must start a reference.
        unget(d);
        return false;
      }
      out += '{';
      if (!reference(out, depth + 1)) return false;
      continue;
    }
    if (c == '[') {
      out += '[';
      if (!index(out, depth + 1)) return false;
      continue;
    }
    unget(c);
    return true;
  }
}

bool TemplateLexer::reference(std::string& out, int depth) {
  if (depth > kMaxNesting) {
    nestingExceeded_ = true;
    return false;
  }
  int c = get();
  if (c == '}') {
    out += '}';
    return true;
  }
  if (isIdChar(c)) {
    out += static_cast<char>(c);
  } else if (c == '$') {
    unget(c);
  } else {
    // "${" and a blank (or anything that starts no name): the token ends before that byte.
    unget(c);
    return false;
  }
  if (!identifierRest(out, depth + 1)) return false;
  c = get();
  if (c != '}') {
    unget(c);
    return false;
  }
  out += '}';
  return true;
}

bool TemplateLexer::index(std::string& out, int depth) {
  if (depth > kMaxNesting) {
    nestingExceeded_ = true;
    return false;
  }
  for (;;) {
    const int c = get();
    if (c < 0) return false;
    if (c == ']') {
      out += ']';
      return true;
    }
    if (c == '$') {
      const int d = get();
      if (d == '{') {
        out += "${";
        if (!reference(out, depth + 1)) return false;
        continue;
      }
      unget(d);
      out += '$';
      continue;
    }
    out += static_cast<char>(c);
    if (isIdStart(c) && !identifierRest(out, depth + 1)) return false;
  }
}

}  // namespace TPT
