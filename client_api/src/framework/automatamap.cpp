/*
 * Keeps two indexes of the same automata in step under one mutex: a unique one by id, which
 * lookups, selection and the JSON listing read, and one by hash that tolerates duplicates and
 * serves to report collisions. Insertion fills both or neither, and removal erases from both by
 * object identity. Bulk removal selects under the lock, then removes the automata one by one,
 * taking the lock anew for each.
 */
#include "framework/automatamap.h"

#include <utility>

#include "base/log.h"

TARVO_LOG_MODULE(DEFAULT)

namespace {

// The low 32 bits of a counter as a signed JSON integer.
Json::Value low32(std::uint64_t value) {
  // Keeps the bit pattern, so large counts wrap: 4294967295 becomes -1 and 4294967301 becomes 5.
  return Json::Value(static_cast<Json::Int>(
      static_cast<std::int32_t>(static_cast<std::uint32_t>(value & 0xFFFFFFFFU))));
}

}  // namespace

bool AutomataMap::insert(const std::shared_ptr<Automata>& automata) {
  if (!automata) return false;
  // Computed (and cached) before the lock: an override of computeHash never runs under it.
  const std::uint32_t h = automata->hash();
  std::lock_guard<std::mutex> guard(mutex_);
  if (byId_.find(automata->id()) != byId_.end()) {
    TLOG(error) << " Automata already in list: " << automata->id();
    return false;
  }
  // A shared hash is only logged, since the multimap holds both entries; a duplicate id has
  // already returned, leaving both indexes untouched.
  const auto collision = byHash_.find(h);
  if (collision != byHash_.end()) {
    TLOG(trace) << "Hash collision detected. " << collision->second->id() << " " << collision->first
                << " Collides with " << automata->id() << " " << h
                << ". Hundreds of concurrent collisions could potentially slow the system down.";
  }
  byId_.emplace(automata->id(), automata);
  byHash_.emplace(h, automata);
  return true;
}

void AutomataMap::remove(const std::shared_ptr<Automata>& automata) {
  if (!automata) return;
  std::lock_guard<std::mutex> guard(mutex_);
  removeLocked(automata);
}

// The caller must hold mutex_. Automata sharing the hash are told apart by pointer, and an
// unregistered one gives 0 and 0, so no error is logged.
void AutomataMap::removeLocked(const std::shared_ptr<Automata>& automata) {
  std::size_t idErased = 0;
  const auto byId = byId_.find(automata->id());
  // Only this very object: another automaton under the same id is not ours to remove.
  if (byId != byId_.end() && byId->second == automata) {
    byId_.erase(byId);
    idErased = 1;
  }
  std::size_t hashErased = 0;
  auto range = byHash_.equal_range(automata->hash());
  for (auto it = range.first; it != range.second;) {
    if (it->second == automata) {
      it = byHash_.erase(it);
      ++hashErased;
    } else {
      ++it;
    }
  }
  if (idErased != hashErased) {
    TLOG(error) << "aMapErase != hashMapErase " << idErased << " != " << hashErased;
  }
}

std::shared_ptr<Automata> AutomataMap::find(const AutomataId& id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = byId_.find(id);
  // The returned copy shares ownership, so the automaton outlives a removal by another thread.
  return it == byId_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Automata>> AutomataMap::removeMatching(Automata::Clock::time_point now,
                                                                   int mode) {
  std::vector<std::shared_ptr<Automata>> selected;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& entry : byId_) {
      const std::shared_ptr<Automata>& automata = entry.second;
      // With a permanent id, timedOut and all both skip here, before the timeout is even asked.
      if (mode != allWithPermanent && automata->id().isPermanent()) continue;
      if (mode == timedOut && !automata->isTimedOut(now)) continue;
      selected.push_back(automata);
    }
  }
  // Erasing inside the loop above would invalidate its iterator, and remove locks the
  // non-recursive mutex_ itself, so this must follow the guarded block.
  for (const auto& automata : selected) remove(automata);
  return selected;
}

void AutomataMap::closeAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& entry : byId_) entry.second->close();
}

std::size_t AutomataMap::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return byId_.size();
}

Json::Value AutomataMap::toJson() const {
  Json::Value list(Json::arrayValue);
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& entry : byId_) {
    const std::shared_ptr<Automata>& automata = entry.second;
    Json::Value item(Json::objectValue);
    item["aid"] = automata->id().toString();
    item["info"] = automata->toString();
    item["blocked_messages"] = low32(automata->blockedMessages().value());
    item["handled_messages"] = low32(automata->handledMessages().value());
    list.append(std::move(item));
  }
  return list;
}
