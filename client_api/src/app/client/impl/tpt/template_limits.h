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
// Work of one render, so that no pass, call or reference can cost without bound: every byte the
// lexers read (loop and macro bodies each time they are read again, the names and indexes run as
// templates) and every byte written count 1; every value made, copied or looked at whole by an
// assignment, a loop variable, an argument or a reference in an expression counts kValueWork
// (and a text its bytes); a parser made kParserWork; a file opened for an include kFileWork.
// The parsers a render makes for names and indexes draw on its budget: "Too much work". The
// limit is far above any page (a device page of a few hundred values costs well below 10^6).
constexpr std::uint64_t kMaxWork = 200000000;
constexpr std::uint64_t kValueWork = 32;
constexpr std::uint64_t kParserWork = 1024;
constexpr std::uint64_t kFileWork = 4096;

}  // namespace TPT
