/*
 * Gives each token kind a fixed word for messages. The switch has no default label, so a compiler
 * that checks enum switches can point out a kind that was added to the enumeration but not handled
 * here. Each result is a string literal, so a caller may keep the pointer and must not free it.
 */
#include "app/client/impl/tpt/template_token.h"

namespace TPT {

const char* kindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::Error:
      return "error";
    case TokenKind::Eof:
      return "eof";
    // The word is not always the enumerator in lower case, so it cannot be derived from the
    // spelling.
    case TokenKind::Identifier:
      return "id";
    case TokenKind::UserMacro:
      return "usermacro";
    case TokenKind::Integer:
      return "integer";
    case TokenKind::String:
      return "string";
    case TokenKind::Text:
      return "text";
    case TokenKind::Comment:
      return "comment";
    case TokenKind::Whitespace:
      return "whitespace";
    case TokenKind::JoinLine:
      return "joinline";
    case TokenKind::Escape:
      return "escape";
    case TokenKind::OpenBrace:
      return "openbrace";
    case TokenKind::CloseBrace:
      return "closebrace";
    case TokenKind::OpenParen:
      return "openparen";
    case TokenKind::CloseParen:
      return "closeparen";
    case TokenKind::Comma:
      return "comma";
    case TokenKind::Quote:
      return "quote";
    case TokenKind::Operator:
      return "operator";
    case TokenKind::RelOp:
      return "relop";
    case TokenKind::Include:
      return "include";
    case TokenKind::IncludeText:
      return "includetext";
    case TokenKind::Using:
      return "using";
    case TokenKind::Set:
      return "set";
    case TokenKind::SetIf:
      return "setif";
    case TokenKind::Keys:
      return "keys";
    case TokenKind::Macro:
      return "macro";
    case TokenKind::Foreach:
      return "foreach";
    case TokenKind::While:
      return "while";
    case TokenKind::Next:
      return "next";
    case TokenKind::Last:
      return "last";
    case TokenKind::If:
      return "if";
    case TokenKind::Else:
      return "else";
    case TokenKind::Elsif:
      return "elsif";
    case TokenKind::Empty:
      return "empty";
    case TokenKind::Size:
      return "size";
    case TokenKind::Rand:
      return "rand";
    // Named one by one so that the switch covers the whole enumeration; a message cannot tell
    // these kinds apart.
    case TokenKind::Push:
    case TokenKind::Pop:
    case TokenKind::Unset:
    case TokenKind::Compare:
    case TokenKind::IsScalar:
    case TokenKind::IsArray:
    case TokenKind::IsHash:
      return "undefined";
  }
  // Reached when the argument holds a number that is no enumerator, for example after a cast.
  // Without it control would leave a non-void function with no value.
  return "undefined";
}

}  // namespace TPT
