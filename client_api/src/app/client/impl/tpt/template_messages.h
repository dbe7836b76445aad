// The texts of the engine's messages, word for word (their misspellings and the stray backquote
// are part of them). A message is reported as the text, " at line " and the line, and with a
// token " near <kind> 'text'" (TemplateParser::report).
#pragma once

namespace TPT {
namespace msg {

// Given for a token that item() has no case for, such as a stray closing brace outside a block,
// and for a loop control token met while no loop is running.
constexpr const char* kSyntaxError = "Syntax error";
// Reported without a token, so the line is the one the lexer has reached at the end of the input,
// not the line where the open block or list began.
constexpr const char* kUnexpectedEof = "Unexpected end of file";
constexpr const char* kExpectedOpenBrace = "Expected open brace '{'";
// skipBlock() uses it twice: when no brace follows, and when the input ends before the matching
// close brace.
constexpr const char* kExpectedBlock = "Error, expected { block }";
constexpr const char* kParamsNeedParens =
    "Syntax error, parameters must be enclosed in parenthesis";
// Also covers an operand that cannot take a sign or "!": unary() marks the expression as malformed
// and readList() turns that mark into this message.
constexpr const char* kExpectedCommaOrClose = "Syntax error, expected comma or close parenthesis";
constexpr const char* kExpectedId = "Syntax error, expected id";
// Not fatal: primary() keeps the value inside the parentheses and goes on with the token it found
// instead.
constexpr const char* kExpectedCloseParen = "Syntax error, expected )";
constexpr const char* kExpectedToken = "Error, expected token";
constexpr const char* kMacroInSubBlock = "Macro may not be defined in sub-block";
constexpr const char* kExpectedMacroDeclaration = "Expected macro declaration";
constexpr const char* kMacroRequiresName = "Macro requires name parameter";
constexpr const char* kExpectedIdentifier = "Syntax error, expected identifier";
constexpr const char* kInvalidParameterName = "Syntax error, invalid parameter name";
constexpr const char* kExpectedCloseParenthesis = "Expected close parenthesis";
constexpr const char* kExpectedMacroBody = "Expected macro body {}";
constexpr const char* kUndefinedMacro = "Undefined macro: ";                 // + token text
// The token text put behind it keeps its first character, which the lookup in the function table
// drops.
constexpr const char* kFunctionError = "Error reported by function ";        // + text + "()"
constexpr const char* kFunctionException = "EXCEPTION caused by function ";  // + text + "()..."
constexpr const char* kExpectedExpression = "Syntax error, expected expression";
constexpr const char* kExtraParameters = "Warning: extra parameters ignored";
constexpr const char* kExcpectedScalar = "Error: Excpected scalar expression";
constexpr const char* kInvalidIdentifier = "Invalid identifier";
constexpr const char* kWhileInternal = "Parser internal error in @while";
constexpr const char* kInvalidSymbol = "Invalid symbol";
constexpr const char* kUnsetTakesId = "Warning: @unset takes only an id parameter";
constexpr const char* kKeysTakesTwo = "@keys takes two arguments";
constexpr const char* kExpectedHash = "Expected hash as second argument";
constexpr const char* kPopTakesTwo = "@pop takes destination and array parameters";
constexpr const char* kInvalidFirst = "Invalid symbol in first parameter";
constexpr const char* kInvalidSecond = "Invalid symbol in second parameter`";
constexpr const char* kSecondMustBeArray = "Second parameter must be an array";
constexpr const char* kIncludeCount = "Error: @include takes exactly 1 parameter";
constexpr const char* kIncludeString = "Error: @include excpects string";
constexpr const char* kCouldNotRead = "File Error: Could not read ";  // + file name
constexpr const char* kIncludeTextCount = "Error: @includetext takes exactly 1 parameter";
constexpr const char* kUsingCount = "Error: @using takes exactly 1 parameter";
constexpr const char* kUsingString = "Error: @using excpects string";
constexpr const char* kCompareCount = "Error: @compare takes two parameters";
constexpr const char* kCompareExtra = "Warning: @compare ignoring extra parameter(s)";
constexpr const char* kExpectedScalar = "Error: Expected scalar expression";
constexpr const char* kEmptyCount = "Warning: @empty takes one argument";
constexpr const char* kIsArrayExtra = "Warning: @isarray ignoring extra parameters";
constexpr const char* kIsHashExtra = "Warning: @ishash ignoring extra parameters";
constexpr const char* kIsScalarExtra = "Warning: @isscalar ignoring extra parameters";
constexpr const char* kRandCount = "Warning: @rand takes zero or one arguments";
// Of this engine: the bound on nesting, and a division or modulo by zero.
constexpr const char* kNestingTooDeep = "Nesting too deep";
// Reported with the operator token, so the line is that of the "/" or "%" even when the right
// operand stands on a later line.
constexpr const char* kDivisionByZero = "Division by zero";
// Of this engine: the bounds of a render (template_limits.h).
constexpr const char* kCallNestingTooDeep = "Include or macro nesting too deep";
// checkBudget() stores this pointer in the shared budget as the mark that it is spent. It must
// therefore stay a literal that lives as long as the program and is not null.
constexpr const char* kTooManyPasses = "Too many loop passes";
constexpr const char* kTooManyCalls = "Too many calls";
// Unlike its neighbours about passes, calls and work, this one is not stored in the budget: it
// comes from the state of the output.
constexpr const char* kOutputTooLarge = "Output too large";
constexpr const char* kValueTooLarge = "Value too large";
// Tested after passes and calls, so a run that breaks several bounds at once names one of those
// first.
constexpr const char* kTooMuchWork = "Too much work";

}  // namespace msg
}  // namespace TPT
