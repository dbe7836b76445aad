// Fuzzes the template engine: random bytes run as a template, with every directive, macro,
// built-in and function, over a table with a few scalars, an array and a hash, and with include
// paths holding a small fixed folder (a page, a file that includes itself, a text file). No
// crash, leak, read past the buffer or unbounded recursion on any input, and bounded time and
// output per input (the budgets of a render, lowered here). Each input runs twice, with runs of
// text read in one piece and token by token: both must agree.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/client/impl/tpt/source_buffer.h"
#include "app/client/impl/tpt/symbol_table.h"
#include "app/client/impl/tpt/template_messages.h"
#include "app/client/impl/tpt/template_parser.h"

namespace {

namespace fs = std::filesystem;

// The folder the includes find, made once and removed at exit.
struct Folder {
  Folder() {
    char name[] = "/tmp/fuzz_template_XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    path = name;
    fs::create_directories(path + "/sub");
    write("page.tpt", "@macro(row, v){<td>${v}</td>}@foreach r (list){@row(r)}");
    write("self.tpt", "@include('self.tpt')@include('self.tpt')");
    write("text.txt", "${x} @if(1){raw}");
    write("sub/deep.tpt", "@include('page.tpt')@set(fromsub, 1)");
    write("empty.tpt", "");
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name, std::ios::binary) << text;
  }
  std::string path;
};

// A fresh table per input: the parser shares its values, which templates may change.
TPT::SymbolTable table() {
  TPT::SymbolTable t;
  t.set("x", "42");
  t.set("name", "ann");
  t.set("i", "1");
  t.set("list", std::vector<std::string>{"a", "b", "c"});
  t.set("user", std::map<std::string, std::string>{{"name", "ann"}, {"age", "7"}});
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder;
  std::string outputs[2];
  std::vector<std::string> errors[2];
  for (int bulk = 0; bulk < 2; ++bulk) {
    auto buffer = TPT::SourceBuffer::fromMemory(reinterpret_cast<const char*>(data), size);
    TPT::TemplateParser parser(*buffer, table());
    parser.addIncludePath(folder.path);
    parser.addIncludePath(folder.path + "/sub");
    parser.setBulkText(bulk == 1);
    parser.setBudgets(2000, 2000, 2000000);
    parser.random().seed(1);
    TPT::TemplateOutput out(outputs[bulk], 1u << 20);
    const bool failed = parser.run(out);
    // The error list and the run's result agree, and every message names its line.
    if (parser.getErrors(errors[bulk]) != failed) std::abort();
    for (const std::string& message : errors[bulk]) {
      if (message.find(" at line ") == std::string::npos) std::abort();
    }
    if (outputs[bulk].size() > (1u << 20)) std::abort();
  }
  // Included files and macro bodies seed their own generators from the clock.
  const bool random = memmem(data, size, "rand", 4) != nullptr;
  // Bulk text is read in larger pieces, so a run that spent its budget of work may stop at
  // another point in the other mode.
  bool spent = false;
  for (const auto& list : errors) {
    for (const std::string& message : list)
      spent = spent || message.find(TPT::msg::kTooMuchWork) == 0;
  }
  if (!random && !spent && (outputs[0] != outputs[1] || errors[0] != errors[1])) std::abort();
  return 0;
}
