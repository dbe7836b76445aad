// One token of a template: its kind, its bytes and where it began.
#pragma once

#include <string>

namespace TPT {

enum class TokenKind {
  Error,
  Eof,
  Identifier,
  UserMacro,  // "@" and a word that is no keyword: a macro or a registered function
  Integer,
  String,
  Text,
  Comment,
  Whitespace,  // line breaks included
  JoinLine,    // a backslash before a line break
  Escape,
  OpenBrace,
  CloseBrace,
  OpenParen,
  CloseParen,
  Comma,
  Quote,  // never produced
  Operator,
  RelOp,
  Include,
  IncludeText,
  Using,
  Set,
  SetIf,
  Keys,
  Macro,
  Foreach,
  While,
  Next,
  Last,
  If,
  Else,
  Elsif,
  Empty,
  Size,
  Rand,
  Push,
  Pop,
  Unset,
  Compare,
  IsScalar,
  IsArray,
  IsHash,
};

// The name messages use for a kind ("closebrace", "id", ...; "undefined" for the kinds that
// have none).
const char* kindName(TokenKind kind);

struct TemplateToken {
  TokenKind kind = TokenKind::Eof;
  std::string text;
  int column = 0;
  int line = 0;

  TemplateToken() = default;
  TemplateToken(TokenKind k, std::string t, int col, int ln)
      : kind(k), text(std::move(t)), column(col), line(ln) {}
};

}  // namespace TPT
