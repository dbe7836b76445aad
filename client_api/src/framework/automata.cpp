/*
 * Keeps the activity time, identity and default handlers shared by the automata. The list calls
 * touch() on lookup and before each dispatch, and isTimedOut() measures idleness from that moment.
 * A message whose typed dispatch reports false ends up in handleMessage().
 */
#include "framework/automata.h"

#include <cstdint>
#include <sstream>

#include "base/configuration.h"
#include "base/log.h"
#include "base/log_rate_limit.h"

TARVO_LOG_MODULE(AUTOMATA)

Automata::Automata(Application* owner, const AutomataId& id)
    : id_(id),
      owner_(owner),
      lastActivity_(Clock::now().time_since_epoch().count()),
      idleLimitMs_(tarvo::Configuration::maxAutomataIdleTime()) {}

Automata::~Automata() = default;

// With a limit of 1000 ms, 1000.9 ms idle truncates to 1000 and is no time-out, while 1001 ms is.
bool Automata::isTimedOut(Clock::time_point now) const {
  const auto idle = now - lastActivity();
  // Whole milliseconds, truncated toward zero; exactly the limit is not yet a time-out.
  const std::int64_t idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
  return idleMs > idleLimitMs_;
}

void Automata::close() {}

void Automata::handleMessage(const std::shared_ptr<Message>& message) {
  // Messages from the network reach this: a flood must not become a flood of lines.
  TLOG_LIMITED(error) << className() << " can't understand message: "
                      << (message ? message->className() : std::string("null"));
}

bool Automata::handleGarbageCollect(const std::shared_ptr<Message>& /*message*/) { return false; }

void Automata::dump(const std::shared_ptr<Message>& message) {
  TLOG(trace) << "Automatatype:" << className() << " aid:" << id_ << " got event of messagetype:"
              << (message ? message->className() : std::string("null"));
}

std::uint32_t Automata::computeHash() const {
  // The object's identity; both halves of a 64-bit address take part.
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
  // For example, 0x00007f1200001000 gives 0x00001000 ^ 0x00007f12 = 0x00006f12.
  return static_cast<std::uint32_t>(address ^ (address >> 32));
}

std::string Automata::toString() const {
  std::ostringstream text;
  text << className() << " INTERNAL " << id_;
  return text.str();
}

std::string Automata::className() const { return framework_detail::className(typeid(*this)); }

std::uint32_t Automata::hash() const {
  // computeHash() is virtual and its first result is kept for good, so a call from a base
  // constructor would cache the base's value instead of an override's.
  std::call_once(hashOnce_, [this] { hash_ = computeHash(); });
  return hash_;
}

void Automata::touch() {
  // Relaxed order is enough because the time stands alone and publishes no other data.
  lastActivity_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

Automata::Clock::time_point Automata::lastActivity() const {
  return Clock::time_point(Clock::duration(lastActivity_.load(std::memory_order_relaxed)));
}

std::ostream& operator<<(std::ostream& out, const Automata& automata) {
  return out << automata.toString();
}
