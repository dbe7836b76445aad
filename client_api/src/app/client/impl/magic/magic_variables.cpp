/*
 * Keeps a request's texts, tables and lists in three separate maps, so one name may stand in each
 * without clashing. Storing replaces the whole earlier entry. Reading a text comes in two forms:
 * get uses the map's operator[] and can therefore add an entry, while getIfPresent and getDecoded
 * search with find and leave the map unchanged.
 */
#include "app/client/impl/magic/magic_variables.h"

#include "util/http_utils.h"

namespace tarvo {

void MagicVariables::set(const std::string& name, const std::string& value) {
  scalars_[name] = value;
}

bool MagicVariables::isReserved(const std::string& name) {
  // An empty name skips this test, matches none of the names below and so counts as not reserved.
  if (!name.empty() && name[0] == '_') return name != "_session_id";
  return name == "content" || name == "input_rows" || name == "output_rows";
}

bool MagicVariables::has(const std::string& name) const { return scalars_.count(name) != 0; }

std::string MagicVariables::get(const std::string& name) { return scalars_[name]; }

bool MagicVariables::getIfPresent(const std::string& name, std::string& value) const {
  const auto it = scalars_.find(name);
  if (it == scalars_.end()) return false;
  value = it->second;
  return true;
}

std::string MagicVariables::getDecoded(const std::string& name) const {
  const auto it = scalars_.find(name);
  if (it == scalars_.end()) return std::string();
  std::string decoded;
  if (!urlDecode(it->second, decoded)) return std::string();
  return decoded;
}

void MagicVariables::setHash(const std::string& name,
                             const std::map<std::string, std::string>& table) {
  hashes_[name] = table;
}

void MagicVariables::setList(const std::string& name, const std::vector<std::string>& list) {
  lists_[name] = list;
}

bool MagicVariables::firstMissing(const std::vector<std::string>& names, std::string& name) const {
  for (const std::string& candidate : names) {
    if (!has(candidate)) {
      name = candidate;
      return false;
    }
  }
  return true;
}

// Not const because get inserts what it misses: for "a" and "b", both absent, it stops at "a",
// which now exists as an empty text, while "b" stays absent.
bool MagicVariables::firstEmpty(const std::vector<std::string>& names, std::string& name) {
  for (const std::string& candidate : names) {
    if (get(candidate).empty()) {
      name = candidate;
      return false;
    }
  }
  return true;
}

}  // namespace tarvo
