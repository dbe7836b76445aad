/*
 * Checks how template source is cut into tokens and how the bytes beneath are read. Most tests are
 * tables of an input, a mode and the expected tokens: runCases hands a row to lexAll, which builds
 * a SourceBuffer and a TemplateLexer over it and collects tokens until Eof. The mode matters
 * because the same bytes mean different things in plain text and inside an expression. Line
 * counting, putting back and seeking depend on the lexer's state, so they are tested on a lexer
 * directly. The last tests drive SourceBuffer alone, from memory and from a file.
 */
#include "app/client/impl/tpt/template_lexer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/tpt/source_buffer.h"
#include "support/temp_dir.h"

namespace TPT {
namespace {

using K = TokenKind;

struct Tok {
  K kind;
  std::string text;
  // Compares kind and text only; a difference in anything else a TemplateToken carries would go
  // unnoticed here.
  bool operator==(const Tok& other) const { return kind == other.kind && text == other.text; }
};

// Lets GoogleTest print a token readably when a comparison fails. It has to stay in the namespace
// of Tok to be found.
std::ostream& operator<<(std::ostream& os, const Tok& tok) {
  return os << "<" << kindName(tok.kind) << "> '" << tok.text << "'";
}

enum class Mode { Text, Expr };

// Every token of `input` up to the end of the input, in one mode.
std::vector<Tok> lexAll(const std::string& input, Mode mode, TemplateLexer** out = nullptr) {
  // Static so that the lexer given out through `out` and the buffer it reads outlive the call.
  // They last until the next lexAll, which replaces both, so a caller must be done with the
  // pointer by then.
  static std::unique_ptr<SourceBuffer> buffer;
  static std::unique_ptr<TemplateLexer> lexer;
  buffer = SourceBuffer::fromMemory(input);
  lexer = std::make_unique<TemplateLexer>(*buffer);
  if (out) *out = lexer.get();
  std::vector<Tok> tokens;
  // A lexer that never reached Eof would hang the test; with the bound it yields 1000 tokens and
  // fails the comparison. Inputs here must stay below that number.
  for (int guard = 0; guard < 1000; ++guard) {
    const TemplateToken token = mode == Mode::Text ? lexer->nextText() : lexer->nextExpr();
    if (token.kind == K::Eof) break;
    tokens.push_back({token.kind, token.text});
  }
  return tokens;
}

struct LexCase {
  const char* what;
  std::string input;
  Mode mode;
  std::vector<Tok> expected;
};

void runCases(const std::vector<LexCase>& cases) {
  for (const LexCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lexAll(c.input, c.mode), c.expected);
  }
}

// An escape token holds the character without its backslash, and a joined line only the break.
// Inputs with a NUL are built with an explicit length, as a plain literal would be cut at the NUL.
// A brace takes the blanks, comment and line break after it, so a brace at the end of a line adds
// no empty line to the output; if text follows, it takes the blanks alone.
TEST(TemplateLexer, TextMode) {
  runCases({
      {"a dollar not before a brace is text",
       "cost: $5",
       Mode::Text,
       {{K::Text, "cost:"}, {K::Whitespace, " "}, {K::Text, "$"}, {K::Text, "5"}}},
      {"@ then a digit", "@1x", Mode::Text, {{K::Text, "@"}, {K::Text, "1x"}}},
      {"@ at the end", "a@", Mode::Text, {{K::Text, "a"}, {K::Text, "@"}}},
      {"#! first line",
       "#!/bin/tpt\nx",
       Mode::Text,
       {{K::Comment, "#!/bin/tpt\n"}, {K::Text, "x"}}},
      {"#! later is text", "x#!y", Mode::Text, {{K::Text, "x#!y"}}},
      {"a NUL ends the input", std::string("ab\0cd", 5), Mode::Text, {{K::Text, "ab"}}},
      {"a NUL ends expression mode too",
       std::string("a \0b", 4),
       Mode::Expr,
       {{K::Identifier, "a"}, {K::Whitespace, " "}}},
      {"parentheses, quotes, digits are text",
       "f(1, 'x') + 2",
       Mode::Text,
       {{K::Text, "f(1,"},
        {K::Whitespace, " "},
        {K::Text, "'x')"},
        {K::Whitespace, " "},
        {K::Text, "+"},
        {K::Whitespace, " "},
        {K::Text, "2"}}},
      {"escapes",
       "\\@\\$\\{\\}\\\\",
       Mode::Text,
       {{K::Escape, "@"}, {K::Escape, "$"}, {K::Escape, "{"}, {K::Escape, "}"}, {K::Escape, "\\"}}},
      {"line continuation",
       "a\\\nb",
       Mode::Text,
       {{K::Text, "a"}, {K::JoinLine, "\n"}, {K::Text, "b"}}},
      {"a backslash at the very end stands for itself",
       "a\\",
       Mode::Text,
       {{K::Text, "a"}, {K::Escape, "\\"}}},
      {"CR LF is one line break",
       "a\r\nb",
       Mode::Text,
       {{K::Text, "a"}, {K::Whitespace, "\r\n"}, {K::Text, "b"}}},
      {"reference",
       "x${user.name}y",
       Mode::Text,
       {{K::Text, "x"}, {K::Identifier, "${user.name}"}, {K::Text, "y"}}},
      {"empty reference", "${}", Mode::Text, {{K::Identifier, "${}"}}},
      {"reference then blank",
       "${ x}",
       Mode::Text,
       {{K::Error, "${"}, {K::Whitespace, " "}, {K::Text, "x"}, {K::CloseBrace, "}"}}},
      {"unterminated reference", "${abc", Mode::Text, {{K::Error, "${abc"}}},
      {"braces take trailing blanks and the line break",
       "{  \nA\n}\t\n",
       Mode::Text,
       {{K::OpenBrace, "{  \n"}, {K::Text, "A"}, {K::Whitespace, "\n"}, {K::CloseBrace, "}\t\n"}}},
      {"a brace takes a comment and its line break",
       "{ @# c\nA",
       Mode::Text,
       {{K::OpenBrace, "{ @# c\n"}, {K::Text, "A"}}},
      {"a brace followed by text leaves the line break",
       "} x\n",
       Mode::Text,
       {{K::CloseBrace, "} "}, {K::Text, "x"}, {K::Whitespace, "\n"}}},
  });
}

// Whitespace removed by "@<" or "@>" leaves an empty token, whereas the run before a comment
// leaves none. A comment takes its line break only when it starts at the very beginning of a line;
// after text or mere indentation the break stays. A run that starts with a blank goes on over line
// breaks, so " \n \t" is one token.
TEST(TemplateLexer, WhitespaceAndComments) {
  runCases({
      {"@< empties the run before it",
       "a  @<b",
       Mode::Text,
       {{K::Text, "a"}, {K::Whitespace, ""}, {K::Text, "b"}}},
      {"@> drops all whitespace after it",
       "a@>  \n  b",
       Mode::Text,
       {{K::Text, "a"}, {K::Whitespace, ""}, {K::Text, "b"}}},
      {"a comment beginning a line takes its line break",
       "@# note\nb",
       Mode::Text,
       {{K::Comment, "@# note\n"}, {K::Text, "b"}}},
      {"a comment after text leaves the line break and drops the run",
       "a  @# note\nb",
       Mode::Text,
       {{K::Text, "a"}, {K::Comment, "@# note"}, {K::Whitespace, "\n"}, {K::Text, "b"}}},
      {"a comment after indentation leaves the line break",
       "  @# note\nb",
       Mode::Text,
       {{K::Comment, "@# note"}, {K::Whitespace, "\n"}, {K::Text, "b"}}},
      {"a backslash before the line break ends the comment",
       "@# c\\\nb",
       Mode::Text,
       {{K::Comment, "@# c"}, {K::JoinLine, "\n"}, {K::Text, "b"}}},
      {"a whitespace run holds the following line breaks and blanks",
       "a \n \tb",
       Mode::Text,
       {{K::Text, "a"}, {K::Whitespace, " \n \t"}, {K::Text, "b"}}},
  });
}

// A switch comes out as a comment token and leaves its own line break in place. A run starting
// with a line break ends right there, so the next line's indentation is a token of its own and can
// be emptied separately. In "a\n  \nb" the tokens after a are "\n" and "  \n"; indentation removal
// empties the second with its break, while blank-line removal alone touches only a line without
// spaces.
TEST(TemplateLexer, Switches) {
  runCases({
      {"indentation removal empties a run that begins a line",
       "@ignoreindent\n    text",
       Mode::Text,
       {{K::Comment, "@ignoreindent"},
        {K::Whitespace, "\n"},
        {K::Whitespace, ""},
        {K::Text, "text"}}},
      {"indentation removal keeps a run inside a line",
       "@ignoreindent\na  b",
       Mode::Text,
       {{K::Comment, "@ignoreindent"},
        {K::Whitespace, "\n"},
        {K::Text, "a"},
        {K::Whitespace, "  "},
        {K::Text, "b"}}},
      {"blank-line removal empties an empty line",
       "@ignoreblankline\na\n\nb",
       Mode::Text,
       {{K::Comment, "@ignoreblankline"},
        {K::Whitespace, "\n"},
        {K::Text, "a"},
        {K::Whitespace, "\n"},
        {K::Whitespace, ""},
        {K::Text, "b"}}},
      {"blank-line removal alone keeps a line of spaces",
       "@ignoreblankline\na\n  \nb",
       Mode::Text,
       {{K::Comment, "@ignoreblankline"},
        {K::Whitespace, "\n"},
        {K::Text, "a"},
        {K::Whitespace, "\n"},
        {K::Whitespace, "  \n"},
        {K::Text, "b"}}},
      {"indentation removal empties a line of spaces with its break",
       "@ignoreindent\na\n  \nb",
       Mode::Text,
       {{K::Comment, "@ignoreindent"},
        {K::Whitespace, "\n"},
        {K::Text, "a"},
        {K::Whitespace, "\n"},
        {K::Whitespace, ""},
        {K::Text, "b"}}},
      {"switched off again",
       "@tpt_ignoreindent@tpt_noignoreindent\n  x",
       Mode::Text,
       {{K::Comment, "@tpt_ignoreindent"},
        {K::Comment, "@tpt_noignoreindent"},
        {K::Whitespace, "\n"},
        {K::Whitespace, "  "},
        {K::Text, "x"}}},
  });
}

// Bytes that fit nothing become error tokens and lexing goes on behind them, so one bad byte does
// not hide the rest. In strings \t, \n and \a turn into control characters, while another escaped
// character such as \q stands for itself. A string left open stops before the line break, which
// follows as whitespace. Integers keep their leading zeros because the token holds the source
// text.
TEST(TemplateLexer, ExpressionMode) {
  runCases({
      {"single and double ampersand",
       "& &&",
       Mode::Expr,
       {{K::Error, "&"}, {K::Whitespace, " "}, {K::Operator, "&&"}}},
      {"single caret and bar",
       "^|^^||",
       Mode::Expr,
       {{K::Error, "^"}, {K::Error, "|"}, {K::Operator, "^^"}, {K::Operator, "||"}}},
      {"relational operators",
       "!= <= >= == < > = !",
       Mode::Expr,
       {{K::RelOp, "!="},
        {K::Whitespace, " "},
        {K::RelOp, "<="},
        {K::Whitespace, " "},
        {K::RelOp, ">="},
        {K::Whitespace, " "},
        {K::RelOp, "=="},
        {K::Whitespace, " "},
        {K::RelOp, "<"},
        {K::Whitespace, " "},
        {K::RelOp, ">"},
        {K::Whitespace, " "},
        {K::RelOp, "="},
        {K::Whitespace, " "},
        {K::Operator, "!"}}},
      {"arithmetic and punctuation",
       "%*+-/(),",
       Mode::Expr,
       {{K::Operator, "%"},
        {K::Operator, "*"},
        {K::Operator, "+"},
        {K::Operator, "-"},
        {K::Operator, "/"},
        {K::OpenParen, "("},
        {K::CloseParen, ")"},
        {K::Comma, ","}}},
      {"string escapes",
       "'a\\tb\\n\\a\\q\\''",
       Mode::Expr,
       {{K::String,
         "a\tb\n\a"
         "q'"}}},
      {"double-quoted string", "\"x y\"", Mode::Expr, {{K::String, "x y"}}},
      {"string open at the line end leaves the break",
       "'abc\nd",
       Mode::Expr,
       {{K::Error, "'abc"}, {K::Whitespace, "\n"}, {K::Identifier, "d"}}},
      {"string open at the end of input", "'abc", Mode::Expr, {{K::Error, "'abc"}}},
      {"reference followed by a blank",
       "${ x",
       Mode::Expr,
       {{K::Error, "${"}, {K::Whitespace, " "}, {K::Identifier, "x"}}},
      {"empty reference", "${}", Mode::Expr, {{K::Identifier, "${}"}}},
      {"a lone dollar", "$x", Mode::Expr, {{K::Text, "$"}, {K::Identifier, "x"}}},
      {"integer", "0123a", Mode::Expr, {{K::Integer, "0123"}, {K::Identifier, "a"}}},
      {"other bytes are error tokens",
       "#[]:;?",
       Mode::Expr,
       {{K::Error, "#"},
        {K::Error, "["},
        {K::Error, "]"},
        {K::Error, ":"},
        {K::Error, ";"},
        {K::Error, "?"}}},
  });
}

// A name with its indexes, keys and spliced references is one token holding the source
// unevaluated. Brackets are matched by depth, so a[b[c]][1] does not end at the first "]", and
// inside them blanks and operators belong to the name. A broken name gives an error token with
// what was read so far: "a${b c" yields "a${b", then the blank and c.
TEST(TemplateLexer, Identifiers) {
  runCases({
      {"dotted", "user.name", Mode::Expr, {{K::Identifier, "user.name"}}},
      {"index", "list[3]", Mode::Expr, {{K::Identifier, "list[3]"}}},
      {"index expression", "list[i+1]", Mode::Expr, {{K::Identifier, "list[i+1]"}}},
      {"reference in an index, then a key",
       "list[${i}].name",
       Mode::Expr,
       {{K::Identifier, "list[${i}].name"}}},
      {"spliced reference", "row${n}", Mode::Expr, {{K::Identifier, "row${n}"}}},
      {"dot alone", ".", Mode::Expr, {{K::Identifier, "."}}},
      {"nested index parts", "a[b[c]][1]", Mode::Expr, {{K::Identifier, "a[b[c]][1]"}}},
      {"any byte in an index", "a[ 1 * (2) ]x", Mode::Expr, {{K::Identifier, "a[ 1 * (2) ]x"}}},
      {"a dollar without a brace makes an error",
       "a$b",
       Mode::Expr,
       {{K::Error, "a$"}, {K::Identifier, "b"}}},
      {"unterminated index", "a[1", Mode::Expr, {{K::Error, "a[1"}}},
      {"reference without its closing brace",
       "a${b c",
       Mode::Expr,
       {{K::Error, "a${b"}, {K::Whitespace, " "}, {K::Identifier, "c"}}},
      {"reference in text mode with parts",
       "${list[${i}].name}",
       Mode::Text,
       {{K::Identifier, "${list[${i}].name}"}}},
      {"ends at other bytes",
       "a.b+c",
       Mode::Expr,
       {{K::Identifier, "a.b"}, {K::Operator, "+"}, {K::Identifier, "c"}}},
  });
}

// Keywords match in full and by case: IF, if2 and Foreach are user macros, as is a dotted name. A
// new keyword belongs in this table, and a macro already using its name would change its kind.
TEST(TemplateLexer, Keywords) {
  const std::pair<const char*, K> table[] = {
      {"if", K::If},
      {"elsif", K::Elsif},
      {"else", K::Else},
      {"foreach", K::Foreach},
      {"while", K::While},
      {"next", K::Next},
      {"last", K::Last},
      {"set", K::Set},
      {"setif", K::SetIf},
      {"unset", K::Unset},
      {"push", K::Push},
      {"pop", K::Pop},
      {"keys", K::Keys},
      {"macro", K::Macro},
      {"include", K::Include},
      {"includetext", K::IncludeText},
      {"using", K::Using},
      {"compare", K::Compare},
      {"comp", K::Compare},
      {"strcmp", K::Compare},
      {"empty", K::Empty},
      {"size", K::Size},
      {"rand", K::Rand},
      {"isscalar", K::IsScalar},
      {"isarray", K::IsArray},
      {"ishash", K::IsHash},
      {"ignoreindent", K::Comment},
      {"tpt_ignoreindent", K::Comment},
      {"noignoreindent", K::Comment},
      {"tpt_noignoreindent", K::Comment},
      {"ignoreblankline", K::Comment},
      {"tpt_ignoreblankline", K::Comment},
      {"noignoreblankline", K::Comment},
      {"tpt_noignoreblankline", K::Comment},
      {"Foreach", K::UserMacro},
      {"IF", K::UserMacro},
      {"sum", K::UserMacro},
      {"eval", K::UserMacro},
      {"user.name", K::UserMacro},
      {"if2", K::UserMacro},
  };
  for (const auto& entry : table) {
    SCOPED_TRACE(entry.first);
    const std::string text = std::string("@") + entry.first;
    for (Mode mode : {Mode::Text, Mode::Expr}) {
      // Only the first token is compared, since the "(" after it is text in one mode and a
      // parenthesis in the other.
      EXPECT_EQ(lexAll(text + "(", mode).front(), (Tok{entry.second, text}));
    }
  }
  // The names messages give the kinds.
  EXPECT_STREQ(kindName(K::CloseBrace), "closebrace");
  EXPECT_STREQ(kindName(K::Identifier), "id");
  EXPECT_STREQ(kindName(K::UserMacro), "usermacro");
  EXPECT_STREQ(kindName(K::RelOp), "relop");
  EXPECT_STREQ(kindName(K::JoinLine), "joinline");
  for (K undefinedKind :
       {K::Push, K::Pop, K::Unset, K::Compare, K::IsScalar, K::IsArray, K::IsHash}) {
    // Seven kinds share this name, so a message naming one of them cannot tell which it was.
    EXPECT_STREQ(kindName(undefinedKind), "undefined");
  }
}

TEST(TemplateLexer, LineNumbers) {
  TemplateLexer* lexer = nullptr;
  // Counted: line-break tokens, braces' breaks, comments that begin a line, continuations; not
  // the breaks inside a whitespace run or those dropped by "@>".
  lexAll("a\n{\n@# c\nb\\\nc \n d@>\n\ne", Mode::Text, &lexer);
  // Starting from 1, the breaks after a, "{", the comment and the backslash bring the count to 5.
  // The one inside " \n " after c and the two swallowed by "@>" add nothing.
  EXPECT_EQ(lexer->line(), 5);
}

TEST(TemplateLexer, PutBackAndMarks) {
  auto buffer = SourceBuffer::fromMemory("alpha (beta)");
  TemplateLexer lexer(*buffer);
  const TemplateToken first = lexer.nextExprSkip();
  EXPECT_EQ(first.text, "alpha");
  lexer.putBack(first);
  // Putting a token back moves the read position itself to where the token began, so tell and a
  // later mark agree with it.
  EXPECT_EQ(lexer.tell(), 0u);
  EXPECT_EQ(lexer.nextExprSkip().text, "alpha");
  // Taken right behind alpha, before the blank. Going back to it replays "(" although two tokens
  // have been read since.
  const TemplateLexer::Mark mark = lexer.mark();
  EXPECT_EQ(lexer.nextExprSkip().kind, K::OpenParen);
  EXPECT_EQ(lexer.nextExprSkip().text, "beta");
  lexer.reset(mark);
  EXPECT_EQ(lexer.nextExprSkip().kind, K::OpenParen);
  // Seeking at or past the end fails and moves nothing.
  const std::size_t here = lexer.tell();
  // The input has 12 bytes, so 11, the closing parenthesis, is the last position that can be
  // sought.
  EXPECT_FALSE(lexer.seek(12));
  EXPECT_FALSE(lexer.seek(1000));
  EXPECT_EQ(lexer.tell(), here);
  EXPECT_TRUE(lexer.seek(11));
  EXPECT_EQ(lexer.nextExpr().kind, K::CloseParen);
  EXPECT_EQ(lexer.nextExpr().kind, K::Eof);
}

TEST(SourceBuffer, MemoryBufferEdges) {
  auto buffer = SourceBuffer::fromMemory("ab");
  EXPECT_EQ(buffer->name(), "<memory>");
  EXPECT_FALSE(buffer->unget());
  EXPECT_TRUE(buffer->more());
  EXPECT_EQ(buffer->getc(), 'a');
  EXPECT_EQ(buffer->getc(), 'b');
  EXPECT_FALSE(buffer->more());
  EXPECT_EQ(buffer->getc(), -1);
  // Reading past the end sets this, not merely reaching it: more() was already false one step
  // earlier. The failed read does not advance, so the unget that follows steps back over b, clears
  // the state, and b is read again.
  EXPECT_TRUE(buffer->noMoreData());
  EXPECT_TRUE(buffer->unget());
  EXPECT_FALSE(buffer->noMoreData());
  EXPECT_EQ(buffer->getc(), 'b');
  EXPECT_FALSE(buffer->seek(2));
  EXPECT_TRUE(buffer->seek(0));
  EXPECT_EQ(buffer->tell(), 0u);
  EXPECT_EQ(buffer->getc(), 'a');
}

TEST(SourceBuffer, FileBufferKeepsEveryByteAndCarriageReturns) {
  tarvo::test::TempDir dir;
  const std::string path = dir.path() + "/big.tpt";
  std::string content;
  // Passing three chunks by 100 bytes makes the chunked reader cross at least three chunk borders.
  for (int i = 0; content.size() < 3 * SourceBuffer::kChunk + 100; ++i) {
    content += "line " + std::to_string(i) + "\r\n";
  }
  std::ofstream(path, std::ios::binary) << content;
  // Just written, the file is read chunk by chunk; dated back, it is read whole and kept, and
  // then given out again.
  for (const char* how : {"just written", "dated back, read", "dated back, kept"}) {
    SCOPED_TRACE(how);
    // Only the rounds whose name starts with "d" set the file's time back an hour; the first
    // leaves it as just written.
    if (how[0] == 'd') {
      const timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    auto buffer = SourceBuffer::fromFile(path);
    EXPECT_EQ(buffer->name(), path);
    std::string read;
    while (buffer->more()) read += static_cast<char>(buffer->getc());
    EXPECT_EQ(read, content);
    // Earlier positions stay reachable; seeking loads chunks ahead as needed.
    ASSERT_TRUE(buffer->seek(5));
    EXPECT_EQ(buffer->getc(), content[5]);
    auto fresh = SourceBuffer::fromFile(path);
    // Nothing has been read from this buffer yet, so the seek itself must bring in the chunks up
    // to the last byte.
    ASSERT_TRUE(fresh->seek(content.size() - 1));
    EXPECT_EQ(fresh->getc(), '\n');
    EXPECT_FALSE(fresh->seek(content.size()));
  }

  // A file that cannot be opened still gives a buffer that can be used; it simply behaves as an
  // empty one.
  auto missing = SourceBuffer::fromFile(dir.path() + "/none.tpt");
  EXPECT_FALSE(missing->more());
  EXPECT_EQ(missing->getc(), -1);
}

}  // namespace
}  // namespace TPT
