// Fuzzes a page render with outside values: a fixed page that uses every directive on its
// variables, rendered by the page wrapper over a table whose scalars, array and hash hold random
// texts (the input split at NUL bytes). Values never steer the page beyond the engine's rules:
// no crash, leak or hang, and the result is always a whole page.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/client/impl/tpt/symbol_table.h"
#include "app/client/impl/tpt/tpt_template.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPage =
    "<h1>@html(title)</h1>\n"
    "@macro(cell, v){<td>@html(v)</td>}\n"
    "@if(@empty(note)){none}@elsif(@compare(note, 'x') == 0){x}@else{@uc(note)}\n"
    "@foreach r (rows){<tr>@cell(r)@cell(@length(r))@cell(@substr(r, 0, 3))</tr>}\n"
    "@foreach k (fields){@set(seen, k)}@keys(names, fields)@size(names, rows)\n"
    "@set(n, 0)@while(n < count && n < 50){@lpad(n, 4)@set(n, n + 1)}\n"
    "@setif(title, 'untitled')@push(rows, title)@pop(last, rows)${last}\n"
    "<a href=\"?q=@urlencode(title)\">@sum(count, rows) @avg(rows)</a>@repeat(sep, 3)\n"
    "@include('part.tpt')";

struct Folder {
  Folder() {
    char name[] = "/tmp/fuzz_template_values_XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    path = name;
    std::ofstream(path + "/page.tpt", std::ios::binary) << kPage;
    std::ofstream(path + "/part.tpt", std::ios::binary) << "@rpad(title, @substr(count, 0, 2))";
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder;
  std::vector<std::string> texts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      texts.emplace_back();
    } else {
      texts.back() += static_cast<char>(data[i]);
    }
  }
  auto text = [&](std::size_t i) { return i < texts.size() ? texts[i] : std::string(); };
  TPT::SymbolTable symbols;
  symbols.set("title", text(0));
  symbols.set("note", text(1));
  symbols.set("count", text(2));
  symbols.set("sep", text(3));
  std::vector<std::string> rows(texts.begin() + (texts.size() > 4 ? 4 : texts.size()), texts.end());
  symbols.set("rows", rows);
  std::map<std::string, std::string> fields;
  for (std::size_t i = 0; i + 1 < rows.size(); i += 2) fields[rows[i]] = rows[i + 1];
  symbols.set("fields", fields);
  std::string page;
  TPT::TptTemplate(folder.path + "/page.tpt").render(symbols, page, "");
  if (page.empty()) std::abort();  // a page or the error page, never nothing
  return 0;
}
