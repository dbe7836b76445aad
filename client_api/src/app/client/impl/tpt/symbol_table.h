// The variables of a template run: a hash root, names resolved from it through dotted paths,
// index parts and spliced "${...}" references.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/client/impl/tpt/object.h"

namespace TPT {

class SymbolTable {
 public:
  // A table with an empty root, or with the built-in variables ("template_version", "VERSION",
  // "PML" and the others) set as scalars.
  explicit SymbolTable(bool withBuiltins = false);

  // Resolves the name for reading; fills `out` with what "${...}" writes for it. True (failed),
  // with `out` empty, for a token, an unassigned slot or a name that is not found.
  bool get(const std::string& name, std::string& out) const;
  // Resolves the name for writing (creating what is missing) and makes the target a scalar
  // holding `text`. True (failed) when the name cannot be made; entries made on the way stay.
  bool set(const std::string& name, const std::string& text);
  // Makes the target a hash (emptied first) with one scalar per pair.
  bool set(const std::string& name, const std::map<std::string, std::string>& pairs);
  // Makes the target an array exactly as long as the list, one new scalar per text.
  bool set(const std::string& name, const std::vector<std::string>& texts);
  // set(name, "") (what @unset does).
  bool clear(const std::string& name) { return set(name, std::string()); }
  // False for a name that is not found; true for an empty text, array or hash, a none or a
  // token.
  bool isEmpty(const std::string& name) const;

  // The top-level entry of that key (no dots, indexes or splices), or null: what "${key}" reads
  // for a plain key.
  const Object* rootEntry(std::string_view key) const {
    const Object::Hash& root = root_->hashValue();
    const auto found = root.find(key);
    return found == root.end() ? nullptr : found->second.get();
  }

  // The target of the name, or an empty pointer when it is not found; creates nothing.
  Object::Ptr lookup(const std::string& name) const;
  // The target of the name, made (and the way to it) when missing; empty when it cannot be made.
  Object::Ptr lookupOrCreate(const std::string& name);

  const Object::Ptr& root() const { return root_; }
  // Copies the top-level entries of `other` (the same references), replacing entries of the
  // same name; throws tptexception "Tried to copy non-hash symbols table" when its root is not a
  // hash.
  void copyFrom(const SymbolTable& other);

  // The value of an index text: digits only (or empty) read as a decimal number; anything else
  // evaluated by a template run of "@eval(" text ")" over a copy of the root, read as atol reads.
  std::int64_t indexValue(const std::string& text) const;

 private:
  // The name to walk after "${...}" and splices are handled; false when the splice fails.
  bool plainName(const std::string& name, std::string& out) const;
  // Whether `text`, run as a template over this table, can only read it.
  bool readsOnly(const std::string& text) const;
  Object::Ptr walk(const std::string& name) const;
  Object::Ptr walkOrCreate(const std::string& name);

  Object::Ptr root_;
  bool withBuiltins_;
};

}  // namespace TPT
