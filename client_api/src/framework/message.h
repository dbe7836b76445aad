// Messages and automata ids: the events of the automata framework and their addresses.
//
// Every message names the automaton that is to handle it and a fallback (sink) automaton that
// gets it once when the target is not registered. Messages are held through shared pointers
// and may be posted again after they were handled. A message is not changed after it was
// posted, except by the worker that currently holds it (the redirect step).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>

#include "base/instance_tracker.h"

class Automata;

// The address of an automaton: a kind code and two numbers. ('C', 0, 0) is the client peer's
// root automaton; the default id (all zero) stands for "no fallback".
struct AutomataId {
  AutomataId() = default;
  AutomataId(std::uint32_t type, std::uint32_t value1, std::uint32_t value2)
      : type(type), value1(value1), value2(value2) {}

  // Both numbers zero: a permanent automaton that idle collection never removes.
  bool isPermanent() const { return value1 == 0 && value2 == 0; }

  // "AutomataId(C:0:0)"; a kind that is not a printable 7-bit character as "0x" and hex.
  void print(std::ostream& out) const;
  // The same text without "AutomataId(" and ")": "C:0:0".
  std::string toString() const;

  std::uint32_t type = 0;
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
};

std::ostream& operator<<(std::ostream& out, const AutomataId& id);

// All three words equal.
struct iequal_to {
  bool operator()(const AutomataId& a, const AutomataId& b) const {
    return a.type == b.type && a.value1 == b.value1 && a.value2 == b.value2;
  }
};

// The block mixing of MurmurHash3 (x86, 32-bit, seed 0) over type, value1, value2, without the
// tail and finalisation steps.
struct ihash {
  std::size_t operator()(const AutomataId& id) const { return hash32(id); }
  static std::uint32_t hash32(const AutomataId& id);
};

inline bool operator==(const AutomataId& a, const AutomataId& b) { return iequal_to()(a, b); }
inline bool operator!=(const AutomataId& a, const AutomataId& b) { return !(a == b); }

class Message {
 public:
  Message(const AutomataId& target, const AutomataId& fallback);
  virtual ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // Double dispatch: a message kind with a typed handler on Automata calls it with `self` (the
  // shared pointer that holds this message) and returns its result. False tells the worker to
  // call Automata::handleMessage instead.
  virtual bool dispatchTo(const std::shared_ptr<Message>& self,
                          const std::shared_ptr<Automata>& automata);
  // Class name, " automataId_=" target, " zinkAId_=" fallback (ids as AutomataId::print).
  virtual std::string toString() const;

  // The dynamic class name of this message.
  std::string className() const;

  const AutomataId& automataId() const { return automataId_; }
  const AutomataId& zinkAId() const { return zinkAId_; }
  bool isRedirected() const { return redirected_; }
  // Used only by the worker's redirect step.
  void setAutomataId(const AutomataId& id) { automataId_ = id; }
  void setRedirected() { redirected_ = true; }

 private:
  AutomataId automataId_;
  AutomataId zinkAId_;
  bool redirected_ = false;
  tarvo::InstanceTracker tracker_{"Message"};
};

std::ostream& operator<<(std::ostream& out, const Message& message);

// A message that has a byte form (a packet the channels can send).
class SerializableMessage {
 public:
  virtual ~SerializableMessage() = default;
  // Number of bytes of the serialised message; -1 when they cannot be produced.
  virtual int size() = 0;
  // The `size` bytes; empty when they cannot be produced.
  virtual std::shared_ptr<std::uint8_t[]> bytes() = 0;
};

namespace framework_detail {
// The demangled dynamic type name of an object.
std::string className(const std::type_info& type);
}  // namespace framework_detail
