// The registry of an automata list: automata by id (a hash map) and by their `hash` value.
//
// At most one automaton per id. Every operation takes the map's own (non-recursive) lock and
// calls out of the map while holding it only for `isTimedOut` (removeMatching) and `close`
// (closeAll): those must not call back into the map. All operations may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <json/value.h>

#include "framework/automata.h"
#include "framework/message.h"

class AutomataMap {
 public:
  // Selection of removeMatching. Permanent ids are selected only by `allWithPermanent`.
  enum Mode { timedOut = 0, all = 1, allWithPermanent = 2 };

  AutomataMap() = default;
  AutomataMap(const AutomataMap&) = delete;
  AutomataMap& operator=(const AutomataMap&) = delete;

  // Registers the automaton; a second automaton under a registered id is refused (error line)
  // and the registered one stays. True when it was added.
  bool insert(const std::shared_ptr<Automata>& automata);
  // Unregisters it from both indexes (nothing when it is not registered).
  void remove(const std::shared_ptr<Automata>& automata);
  // The automaton under `id`, or empty.
  std::shared_ptr<Automata> find(const AutomataId& id) const;
  // Removes and returns the automata the mode selects, in the order they were found.
  std::vector<std::shared_ptr<Automata>> removeMatching(Automata::Clock::time_point now, int mode);
  // Calls `close` on every registered automaton; they stay registered.
  void closeAll();
  std::size_t size() const;
  // One object per automaton: "aid", "info", "blocked_messages", "handled_messages".
  Json::Value toJson() const;

 private:
  void removeLocked(const std::shared_ptr<Automata>& automata);

  std::unordered_map<AutomataId, std::shared_ptr<Automata>, ihash, iequal_to> byId_;
  std::multimap<std::uint32_t, std::shared_ptr<Automata>> byHash_;
  mutable std::mutex mutex_;
};
