// The bound on the engine's own recursion. Templates arrive from devices over the network, so
// blocks, parameter lists, parenthesised expressions, index parts and the parsers made for
// spliced names may nest only this deep; deeper input ends the run with "Nesting too deep".
#pragma once

namespace TPT {

constexpr int kMaxNesting = 100;

// Counts the nesting of the current thread across every parser and table it runs through, so a
// chain of parsers made for spliced names and indexes is bounded as well.
class NestingGuard {
 public:
  NestingGuard() : ok_(++depth() <= kMaxNesting) {}
  ~NestingGuard() { --depth(); }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  // False when this level lies beyond the bound.
  bool ok() const { return ok_; }

 private:
  static int& depth() {
    thread_local int value = 0;
    return value;
  }
  bool ok_;
};

}  // namespace TPT
