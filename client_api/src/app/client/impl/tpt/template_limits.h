// The bounds a render keeps to. Templates arrive from devices over plain HTTP, so no template may
// hang its caller, exhaust the stack or the memory; each bound ends the run with its message
// (" at line n" appended as for every message).
#pragma once

#include <cstddef>
#include <cstdint>

namespace TPT {

// Included files and macro calls nested inside each other: "Include or macro nesting too deep".
constexpr int kMaxCallNesting = 64;
// Passes of all loops of one render together (so also of any one @while, and of loops nested
// inside each other, whose passes multiply): "Too many loop passes".
constexpr long kMaxLoopPasses = 1000000;
// Macro calls and includes of one render together (a body that calls itself twice would
// otherwise double its work at every level): "Too many calls".
constexpr long kMaxCalls = 1000000;
// Bytes a render writes (texts collected inside expressions included): "Output too large".
constexpr std::size_t kMaxOutputBytes = 16u * 1024u * 1024u;
// Values made by one assignment: at most this many levels of arrays and hashes ("Nesting too
// deep") and this many values in all ("Value too large").
constexpr int kMaxValueDepth = 64;
constexpr std::size_t kMaxValueCount = 1u << 18;
// Work of one render, so that no pass, call or reference can cost without bound ("Too much
// work"). Every byte a lexer reads (loop and macro bodies each time they are read again, names
// and indexes run as templates) and every byte written or reported counts 1, a token read
// kTokenWork more; a value made, copied or taken whole into an expression kValueWork (a text its
// bytes more), an array slot kSlotWork; a parser made kParserWork; a file tried for an include
// kFileWork. A unit is about a byte of memory or a nanosecond, so the budget bounds a render's
// memory as well as its time. The parsers a symbol table makes for names and indexes while a
// render runs draw on its budget. The limit is far above any page (a device page of a few
// hundred values costs a few hundred thousand).
constexpr std::uint64_t kMaxWork = 200000000;
constexpr std::uint64_t kValueWork = 64;
constexpr std::uint64_t kSlotWork = 32;
constexpr std::uint64_t kTokenWork = 32;
constexpr std::uint64_t kParserWork = 1024;
constexpr std::uint64_t kFileWork = 4096;

}  // namespace TPT
