// The page variables of one web-UI request: texts by name (from the query, the POST body, the
// web session's saved variables, commands and the library's own "_" names), named tables and
// named lists. Used by the request's own thread only; no lock.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvo {

class MagicVariables {
 public:
  using Scalars = std::map<std::string, std::string>;
  using Hashes = std::map<std::string, std::map<std::string, std::string>>;
  using Lists = std::map<std::string, std::vector<std::string>>;

  // Inserts or replaces.
  void set(const std::string& name, const std::string& value);
  bool has(const std::string& name) const;
  // A copy of the value; an absent name is first inserted empty (so it is then saved with the
  // web session and visible to templates).
  std::string get(const std::string& name);
  // Copies the value when present; else false and `value` unchanged.
  bool getIfPresent(const std::string& name, std::string& value) const;
  // The value percent-decoded; empty when absent or not decodable.
  std::string getDecoded(const std::string& name) const;
  void setHash(const std::string& name, const std::map<std::string, std::string>& table);
  void setList(const std::string& name, const std::vector<std::string>& list);
  // True when every name is present; else false with the first absent one, in list order.
  bool firstMissing(const std::vector<std::string>& names, std::string& name) const;
  // True when every value is non-empty (read with get); else false with the first empty one.
  bool firstEmpty(const std::vector<std::string>& names, std::string& name);

  // Names the library fills itself and the templates may write as built HTML: every name
  // beginning with "_" (except "_session_id", which the browser carries) and the fragments
  // "content", "input_rows" and "output_rows". Never taken from a request or a saved session.
  static bool isReserved(const std::string& name);

  const Scalars& scalars() const { return scalars_; }
  const Hashes& hashes() const { return hashes_; }
  const Lists& lists() const { return lists_; }

 private:
  Scalars scalars_;
  Hashes hashes_;
  Lists lists_;
};

}  // namespace tarvo
