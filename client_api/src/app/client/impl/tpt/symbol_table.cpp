/*
 * Resolves variable names such as "user.list[2].name" to objects held under one hash root. Reading
 * goes through lookup and walk, which add no entries; writing goes through lookupOrCreate and
 * walkOrCreate, which make missing parts on the way. Both pairs first bring the name into plain
 * form with plainName, which may run a nested template, as indexValue may for an index that is not
 * all digits. Results are shared references, so a change made through one shows wherever the same
 * object is held.
 */
#include "app/client/impl/tpt/symbol_table.h"

#include <limits>
#include <string_view>

#include "app/client/impl/tpt/nesting_guard.h"
#include "app/client/impl/tpt/source_buffer.h"
#include "app/client/impl/tpt/template_parser.h"

namespace TPT {
namespace {

// The highest index a write by name may reach: one short name cannot grow an array past 65536
// slots. A list given to set is not bound by it.
constexpr std::int64_t kMaxCreatedIndex = 65535;

// The position of the "]" that closes the "[" at `open` (nested brackets counted), or npos.
std::size_t matchingBracket(const std::string& name, std::size_t open) {
  // For "a[b[1]]" with open = 1 the depth runs 1, 2, 1, 0 and the result is 6; the "]" at 5 closes
  // only the inner pair.
  int depth = 0;
  for (std::size_t i = open; i < name.size(); ++i) {
    if (name[i] == '[') {
      ++depth;
    } else if (name[i] == ']' && --depth == 0) {
      return i;
    }
  }
  return std::string::npos;
}

// A missing value, a value that is no hash and an absent key all give null, so a caller can pass
// on whatever its last step found.
Object::Ptr entryOf(const Object::Ptr& value, const std::string& key) {
  if (!value || !value->isHash()) return nullptr;
  const Object::Hash& hash = value->hashValue();
  const auto found = hash.find(key);
  return found == hash.end() ? nullptr : found->second;
}

}  // namespace

SymbolTable::SymbolTable(bool withBuiltins)
    : root_(Object::make(Object::HASH)), withBuiltins_(withBuiltins) {
  if (!withBuiltins) return;
  static const std::pair<const char*, const char*> kBuiltins[] = {
      {"template_version", "1.31"},
      {"template_library", "TarvoTPT"},
      {"template_fullname", "TarvoTPT Template Processor Version 1.31"},
      {"template_author", "The Tarvo client library developers"},
      {"template_copyright", "Copyright (c) The Tarvo client library developers"},
      {"template_license",
       "This template processor is part of the Tarvo client library.\n"
       "It may be used and copied under the terms under which the library is distributed.\n"},
      {"VERSION", "1.31"},
      {"PML", "TarvoTPT Template Processor Version 1.31"},
  };
  Object::Hash& hash = root_->hash();
  for (const auto& entry : kBuiltins) hash[entry.first] = Object::scalar(entry.second);
}

// The root is checked before anything is changed. Entries are shared, not cloned: a set that
// writes into an existing object shows in both tables, while a new top-level key stays in one.
// withBuiltins_ keeps its constructed value, so readsOnly does not change its answer after a copy.
void SymbolTable::copyFrom(const SymbolTable& other) {
  if (!other.root_ || !other.root_->isHash()) {
    throw tptexception("Tried to copy non-hash symbols table");
  }
  Object::Hash& mine = root_->hash();
  for (const auto& entry : other.root_->hashValue()) mine[entry.first] = entry.second;
}

bool SymbolTable::get(const std::string& name, std::string& out) const {
  // The common "${key}" with a plain key is one look in the root (the same result as the walk).
  if (name.size() > 3 && name[0] == '$' && name[1] == '{' && name.back() == '}') {
    // "${user}" has 7 characters: the key starts at 2 and is 7 - 3 = 4 long. Any character that
    // would need splicing or walking sends the name to lookup instead.
    const std::string_view key(name.data() + 2, name.size() - 3);
    if (key != "." && key.find_first_of("${}.[]") == std::string_view::npos) {
      const Object* entry = rootEntry(key);
      if (entry != nullptr && entry->written(out)) return false;
      out.clear();
      return true;
    }
  }
  const Object::Ptr target = lookup(name);
  if (!target || !target->written(out)) {
    out.clear();
    return true;
  }
  return false;
}

bool SymbolTable::set(const std::string& name, const std::string& text) {
  const Object::Ptr target = lookupOrCreate(name);
  if (!target) return true;
  target->text() = text;
  return false;
}

bool SymbolTable::set(const std::string& name, const std::map<std::string, std::string>& pairs) {
  const Object::Ptr target = lookupOrCreate(name);
  if (!target) return true;
  Object::Hash& hash = target->hash();
  hash.clear();
  // Keys go in as they are: a pair named "a.b" becomes one entry with a dot in its key, which a
  // dotted path does not reach.
  for (const auto& pair : pairs) hash[pair.first] = Object::scalar(pair.second);
  return false;
}

bool SymbolTable::set(const std::string& name, const std::vector<std::string>& texts) {
  const Object::Ptr target = lookupOrCreate(name);
  if (!target) return true;
  Object::Array& array = target->array();
  array.clear();
  array.reserve(texts.size());
  for (const std::string& text : texts) array.push_back(Object::scalar(text));
  return false;
}

bool SymbolTable::isEmpty(const std::string& name) const {
  const Object::Ptr target = lookup(name);
  // An unassigned slot, a failed splice and too deep nesting also come back as null, so they count
  // as not empty too.
  if (!target) return false;
  switch (target->type()) {
    case Object::SCALAR:
      return target->scalarText().empty();
    case Object::ARRAY:
      return target->arrayValue().empty();
    case Object::HASH:
      return target->hashValue().empty();
    default:
      return true;
  }
}

// A name that starts with "$" must be one reference from end to end: "${${a}}" peels to "${a}" and
// then to "a", while "${a}.b" fails. "${}" gives an empty name, which both walks refuse.
bool SymbolTable::plainName(const std::string& name, std::string& out) const {
  if (!name.empty() && name[0] == '$') {
    // "${inner}" stands for inner, resolved from the root; each step makes the name shorter.
    if (name.size() < 3 || name[1] != '{' || name.back() != '}') return false;
    return plainName(name.substr(2, name.size() - 3), out);
  }
  if (name.find('$') == std::string::npos) {
    out = name;
    return true;
  }
  // A name holding a reference elsewhere is spliced: run as a template, its output is the name.
  // The output is walked as it stands (not spliced again).
  std::unique_ptr<SourceBuffer> buffer = SourceBuffer::fromMemory(name);
  // With i = 3, "list[${i}].name" comes out as "list[3].name", so the walk then meets a plain
  // index.
  if (readsOnly(name)) {
    TemplateParser parser(*buffer, *this, TemplateParser::ReadOnly{});
    out = parser.run();
    return !parser.hasErrors();
  }
  TemplateParser parser(*buffer, *this);
  out = parser.run();
  return !parser.hasErrors();
}

bool SymbolTable::readsOnly(const std::string& text) const {
  // Without "@" a template runs no directive, so it only reads: the run may use this table in
  // place of a copy (which would cost a copy of every top-level entry per name). A table
  // without the built-in variables would differ from the copy, which has them.
  return withBuiltins_ && text.find('@') == std::string::npos;
}

Object::Ptr SymbolTable::lookup(const std::string& name) const {
  // Resolving a name can run a template that resolves further names; the guard ends such a chain,
  // and the name then counts as not found.
  NestingGuard guard;
  if (!guard.ok()) return nullptr;
  // A name without splices, dots or indexes is one top-level key: what the walk would find.
  if (!name.empty() && name.find_first_of("$.[") == std::string::npos) return entryOf(root_, name);
  std::string plain;
  if (!plainName(name, plain)) return nullptr;
  // The walk refuses a dot with no key before it, so the entry whose key is "." is fetched here.
  if (plain == ".") return entryOf(root_, ".");
  return walk(plain);
}

// Collects characters into key until a "." or "[" uses it up. "a.b[2].c" steps into hash a, takes
// array b, makes slot 2 the current object and finally looks up c there. A name that ends in a dot
// leaves key empty and finds nothing.
Object::Ptr SymbolTable::walk(const std::string& name) const {
  Object::Ptr current = root_;
  std::string key;
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (c == '.') {
      if (key.empty()) return nullptr;
      const Object::Ptr entry = entryOf(current, key);
      if (!entry || !entry->isHash()) return nullptr;
      current = entry;
      key.clear();
      ++i;
      continue;
    }
    if (c != '[') {
      key += c;
      ++i;
      continue;
    }
    const std::size_t close = matchingBracket(name, i);
    if (close == std::string::npos) return nullptr;
    // Without a key the index applies to the current object, as for the second index of "m[0][1]".
    // A name that starts with "[" meets the root here, which is no array.
    Object::Ptr array = current;
    if (!key.empty()) {
      array = entryOf(current, key);
      key.clear();
    }
    if (!array || !array->isArray()) return nullptr;
    const std::int64_t index = indexValue(name.substr(i + 1, close - i - 1));
    const Object::Array& slots = array->arrayValue();
    if (index < 0 || static_cast<std::uint64_t>(index) >= slots.size()) return nullptr;
    const Object::Ptr slot = slots[static_cast<std::size_t>(index)];
    if (!slot) return nullptr;  // unassigned
    if (close + 1 == name.size()) return slot;
    if (name[close + 1] == '[') {
      current = slot;
      i = close + 1;
    } else if (name[close + 1] == '.') {
      current = slot;
      i = close + 2;
    } else {
      return nullptr;
    }
  }
  if (key.empty()) return nullptr;
  return entryOf(current, key);
}

Object::Ptr SymbolTable::lookupOrCreate(const std::string& name) {
  NestingGuard guard;
  if (!guard.ok()) return nullptr;
  std::string plain;
  if (!plainName(name, plain)) return nullptr;
  if (plain == ".") {
    // Made directly under the root for the same reason as in lookup: the walk would refuse the
    // empty key.
    Object::Ptr& entry = root_->hash()["."];
    if (!entry) entry = Object::scalar();
    return entry;
  }
  return walkOrCreate(plain);
}

Object::Ptr SymbolTable::walkOrCreate(const std::string& name) {
  Object::Ptr current = root_;
  std::string key;
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (c == '.') {
      if (key.empty()) return nullptr;
      Object::Ptr& entry = current->hash()[key];
      // Only a missing entry becomes a hash; an existing one is taken whatever its type. If "a" is
      // a scalar, "a.b" is therefore refused by the isHash check at the end.
      if (!entry) entry = Object::make(Object::HASH);
      current = entry;
      key.clear();
      ++i;
      continue;
    }
    if (c != '[') {
      key += c;
      ++i;
      continue;
    }
    const std::size_t close = matchingBracket(name, i);
    if (close == std::string::npos) return nullptr;
    // The index is worked out and checked before the array is touched, so a refused index neither
    // creates nor replaces the entry for this key. Entries made for earlier parts of the name
    // stay.
    const std::int64_t index = indexValue(name.substr(i + 1, close - i - 1));
    // A negative index makes no slot either.
    if (index < 0 || index > kMaxCreatedIndex) return nullptr;
    Object::Ptr array;
    if (!key.empty()) {
      Object::Ptr& entry = current->hash()[key];
      // Unlike a dot step, an index step replaces an entry of another type with a new array, and
      // the entry's former value leaves this hash.
      if (!entry || !entry->isArray()) entry = Object::make(Object::ARRAY);
      array = entry;
      key.clear();
    } else {
      if (!current->isArray()) return nullptr;
      array = current;
    }
    Object::Array& slots = array->array();
    const std::size_t at = static_cast<std::size_t>(index);
    if (at >= slots.size()) {
      // Only the added slots are charged, ahead of the resize: with 3 slots, index 5 charges for 3
      // and makes the length 6. Slots 3 and 4 stay null, which walk reads as unassigned.
      addRenderWork(kSlotWork * (at + 1 - slots.size()));
      slots.resize(at + 1);
    }
    if (close + 1 == name.size()) {
      slots[at] = Object::scalar();
      return slots[at];
    }
    if (name[close + 1] == '[') {
      slots[at] = Object::make(Object::ARRAY);
      current = slots[at];
      i = close + 1;
    } else if (name[close + 1] == '.') {
      slots[at] = Object::make(Object::HASH);
      current = slots[at];
      i = close + 2;
    } else {
      return nullptr;
    }
  }
  if (key.empty() || !current->isHash()) return nullptr;
  Object::Ptr& entry = current->hash()[key];
  if (!entry) entry = Object::scalar();
  return entry;
}

std::int64_t SymbolTable::indexValue(const std::string& text) const {
  // An empty text passes as digits, so "a[]" means slot 0.
  bool digitsOnly = true;
  for (char c : text) digitsOnly = digitsOnly && c >= '0' && c <= '9';
  if (digitsOnly) {
    // Saturates: an index this large selects nothing either way.
    std::int64_t value = 0;
    for (char c : text) {
      // Up to this bound value * 10 + 9 still fits, so the step below cannot overflow.
      if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
        return std::numeric_limits<std::int64_t>::max();
      }
      value = value * 10 + (c - '0');
    }
    return value;
  }
  const std::string program = "@eval(" + text + ")";
  std::unique_ptr<SourceBuffer> buffer = SourceBuffer::fromMemory(program);
  // Messages of this run are ignored.
  if (readsOnly(text)) {
    TemplateParser parser(*buffer, *this, TemplateParser::ReadOnly{});
    return atolValue(parser.run());
  }
  TemplateParser parser(*buffer, *this);
  return atolValue(parser.run());
}

}  // namespace TPT
