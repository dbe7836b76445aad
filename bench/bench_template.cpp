// Template engine: rendering text with references (beside a hand-written scan for the same
// markers appending the same pieces), evaluating a long expression, loops over an array (plain
// and with computed indexes) and includes, each beside the same work done directly in C++ in the
// same run; and how long hostile templates hold a render before its budgets end it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/client/impl/tpt/source_buffer.h"
#include "app/client/impl/tpt/symbol_table.h"
#include "app/client/impl/tpt/template_parser.h"
#include "bench_compare.h"
#include "scratch_folder.h"

namespace {

// A 100 KB page: prose with a "${x}" reference every 80 bytes.
struct Page {
  std::string tpt;
};

// A block is 76 bytes of prose and the 4 bytes of the reference, 80 in all. The prose is taken
// from the sentence by position, wrapping after its 68 characters, and its last character becomes
// a newline. The loop ends after 1280 blocks, at exactly 102,400 bytes.
Page makePage() {
  Page page;
  const std::string words = "The quick brown fox jumps over the lazy dog; pack my box with jugs. ";
  while (page.tpt.size() < 100 * 1024) {
    std::string text;
    while (text.size() < 76) text += words[text.size() % words.size()];
    text.back() = '\n';
    page.tpt += text;
    page.tpt += "${x}";
  }
  return page;
}

void BM_RenderPageVsScan(benchmark::State& state) {
  const Page page = makePage();
  const std::string value = "value";
  TPT::SymbolTable table;
  // The table is filled once outside the timed work; only the buffer and the parser are made anew
  // for each render.
  table.set("x", value);
  std::string rendered;
  std::string reference;
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 4,
      [&] {
        auto buffer = TPT::SourceBuffer::fromMemory(page.tpt);
        TPT::TemplateParser parser(*buffer, table);
        rendered = parser.run();
        benchmark::DoNotOptimize(rendered.data());
      },
      [&] {
        // The same work by hand: the text scanned for its references, the text between them and
        // each reference's value appended.
        reference.clear();
        const std::string& text = page.tpt;
        // The first byte of the page not yet copied. In the first block the reference opens at 76
        // and closes at 79, so bytes 0 to 75 are appended, then the value, and this moves to 80.
        std::size_t at = 0;
        for (std::size_t open = text.find("${"); open != std::string::npos;
             open = text.find("${", at)) {
          const std::size_t close = text.find('}', open + 2);
          // An unclosed reference ends the scan, and the append after the loop then copies it as
          // plain text.
          if (close == std::string::npos) break;
          reference.append(text, at, open - at);
          if (text.compare(open + 2, close - open - 2, "x") == 0) reference.append(value);
          at = close + 1;
        }
        // The text after the last reference. This page ends with a reference, so the position
        // equals the size, which append accepts, and nothing is added.
        reference.append(text, at, std::string::npos);
        benchmark::DoNotOptimize(reference.data());
      });
  // Both sides keep only their last output, so this compares the final render with the final scan.
  // A difference marks the run as failed, since the ratio would then compare unequal work.
  if (rendered != reference) state.SkipWithError("outputs differ");
  // An iteration runs each side four times, so the 200 iterations registered below make 800
  // renders and 800 scans. The factor must match the batch size passed above.
  const double runs = static_cast<double>(state.iterations()) * 4;
  state.counters["MB_per_s_ours"] = static_cast<double>(page.tpt.size()) * runs / ours / 1e6;
  state.counters["MB_per_s_scan"] = static_cast<double>(page.tpt.size()) * runs / raw / 1e6;
  state.counters["ours_over_scan"] = ours / raw;  // goal: at most 3
}
BENCHMARK(BM_RenderPageVsScan)->Iterations(200);

void BM_ExpressionVsStrtoll(benchmark::State& state) {
  std::vector<std::string> numbers;
  std::string tpt = "@eval(";
  for (int i = 0; i < 1000; ++i) {
    // 37 has no factor in common with 1000, so the thousand terms are the numbers 0 to 999, each
    // once, in mixed order: 0, 37, 74 and so on, with 28 giving 1036 and so 36. Their sum is
    // 499500.
    numbers.push_back(std::to_string(i * 37 % 1000));
    if (i) tpt += " + ";
    tpt += numbers.back();
  }
  tpt += ")";
  std::string result;
  long long sum = 0;
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 16,
      [&] {
        auto buffer = TPT::SourceBuffer::fromMemory(tpt);
        TPT::TemplateParser parser(*buffer);
        result = parser.run();
        benchmark::DoNotOptimize(result.data());
      },
      [&] {
        sum = 0;
        for (const std::string& text : numbers) sum += std::strtoll(text.c_str(), nullptr, 10);
        benchmark::DoNotOptimize(sum);
      });
  // The template yields text, so the sum is turned into decimal for the comparison.
  if (result != std::to_string(sum)) state.SkipWithError("sums differ");
  const double runs = static_cast<double>(state.iterations()) * 16;
  state.counters["us_ours"] = ours * 1e6 / runs;
  state.counters["us_strtoll"] = raw * 1e6 / runs;
  state.counters["ours_over_strtoll"] = ours / raw;  // goal: at most 30
}
BENCHMARK(BM_ExpressionVsStrtoll)->Iterations(500);

// 10,000 scalars and the text a loop writes of them.
struct Items {
  TPT::SymbolTable table;
  std::vector<std::string> values;
};

Items makeItems() {
  Items items;
  for (int i = 0; i < 10000; ++i) items.values.push_back("item" + std::to_string(i));
  items.table.set("list", items.values);
  return items;
}

// Renders `tpt` over the items and the C++ loop beside it; fills ours/reference counters.
void loopBeside(benchmark::State& state, const std::string& tpt, const char* ratioName) {
  const Items items = makeItems();
  std::string rendered;
  std::string reference;
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 2,
      [&] {
        auto buffer = TPT::SourceBuffer::fromMemory(tpt);
        TPT::TemplateParser parser(*buffer, items.table);
        rendered = parser.run();
        benchmark::DoNotOptimize(rendered.data());
      },
      [&] {
        reference.clear();
        for (const std::string& value : items.values) {
          reference.append(value);
          reference.append(",");
        }
        benchmark::DoNotOptimize(reference.data());
      });
  if (rendered != reference) state.SkipWithError("outputs differ");
  const double runs = static_cast<double>(state.iterations()) * 2;
  state.counters["ms_ours"] = ours * 1e3 / runs;
  state.counters["ms_loop"] = raw * 1e3 / runs;
  state.counters[ratioName] = ours / raw;
}

void BM_ForeachVsLoop(benchmark::State& state) {
  loopBeside(state, "@foreach item (list){${item},}", "ours_over_loop");  // goal: at most 20
}
BENCHMARK(BM_ForeachVsLoop)->Iterations(20);

// The loop variable only sets the number of passes; the text comes from the index. The counter
// starts at -1 and is raised at the end of each pass, so the first pass reads list[0] and the last
// list[9999].
void BM_IndexedForeachVsLoop(benchmark::State& state) {
  // Each "list[i+1]" index is evaluated by a parser of its own: reported beside the plain loop.
  loopBeside(state, "@set(i, -1)@foreach item (list){${list[i+1]},@set(i, i + 1)}",
             "ours_over_loop");
}
BENCHMARK(BM_IndexedForeachVsLoop)->Iterations(5);

void BM_IncludeVsIfstream(benchmark::State& state) {
  const std::string folder = benchsupport::scratchFolder("bench_template_");
  const std::string file = folder + "/part.tpt";
  // A line has 46 bytes, so the loop stops after 223 lines, at 10,258 bytes. A hundred includes
  // then render about 1 MB.
  std::string content;
  while (content.size() < 10 * 1024) content += "plain text of an included part, line by line.\n";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the first render reads it.
  std::ofstream(file, std::ios::binary) << content;
  std::string tpt;
  for (int i = 0; i < 100; ++i) tpt += "@include('part.tpt')";
  std::string rendered;
  std::string reference;
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 4,
      [&] {
        auto buffer = TPT::SourceBuffer::fromMemory(tpt);
        TPT::TemplateParser parser(*buffer);
        // The template names the file without a folder, so each new parser needs the folder as an
        // include path.
        parser.addIncludePath(folder);
        rendered = parser.run();
        benchmark::DoNotOptimize(rendered.data());
      },
      [&] {
        reference.clear();
        for (int i = 0; i < 100; ++i) {
          // The reference opens and reads the file again for each of the hundred parts.
          std::ifstream in(file, std::ios::binary);
          reference.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        benchmark::DoNotOptimize(reference.data());
      });
  // The folder is removed before the outputs are compared, so it goes even when they differ. The
  // error code overload keeps a failed removal from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (rendered != reference) state.SkipWithError("outputs differ");
  const double runs = static_cast<double>(state.iterations()) * 4;
  state.counters["ms_ours"] = ours * 1e3 / runs;
  state.counters["ms_ifstream"] = raw * 1e3 / runs;
  state.counters["ours_over_ifstream"] = ours / raw;  // goal: at most 2
}
BENCHMARK(BM_IncludeVsIfstream)->Iterations(50);

// Templates that loop without end, each pass or call costing much (a large copy, a large text, a
// name or index run as a template): the render's budgets end each. Goal: at most 3 s each.
struct Hostile {
  const char* what;
  std::string tpt;
};

// The first a in the repeated call is the name being set and the other five are values, so each
// repetition makes the content fivefold. Seven repetitions give 5^7 = 78,125 copies of the
// starting 1 from a template of only 164 bytes.
std::string grown(int times) {
  std::string text = "@set(a, 1)";
  for (int i = 0; i < times; ++i) text += "@set(a, a, a, a, a, a)";
  return text;
}

const std::vector<Hostile>& hostile() {
  // Built on the first call, which comes from the registration below, before main runs. The list
  // lives until the process ends, so references into it stay valid during the runs.
  static const std::vector<Hostile> list = {
      {"copy_large_value", grown(7) + "@while(1){@set(b, a)}"},
      {"foreach_large_value", grown(7) + "@while(1){@foreach v (a){}}"},
      {"reference_large_text", "@set(s, @repeat('x', 1000000))@while(1){@if(@length(s)){}}"},
      {"new_name_each_pass", "@set(i, 0)@while(1){@set(v${i}, 1)@set(i, i + 1)}"},
      {"new_name_with_index_run", "@set(i, 0)@while(1){@set(v${i}[@eval(0)], 1)@set(i, i + 1)}"},
      {"index_run_each_pass", "@set(list, 1, 2)@while(1){${list[@repeat('0', 100000)]}}"},
      {"nested_splices", "@set(x, 1)@while(1){${a${x}[b${x}[c${x}[${x}]]]}}"},
      {"macro_calls", "@macro(m){}@while(1){@m()@m()@m()@m()}"},
      {"keys_of_large_hash",
       "@set(i, 0)@while(i < 50000){@set(h.k${i}, 1)@set(i, i + 1)}@while(1){@keys(k, h)}"},
      {"long_condition",
       [] {
         // The condition is a sum of 10,001 ones, so it is true on every pass, and evaluating it
         // is the whole cost because the body is empty.
         std::string text = "@while(1";
         for (int i = 0; i < 10000; ++i) text += "+1";
         return text + "){}";
       }()},
      {"large_array_slots", "@set(i, 0)@while(1){@set(a${i}[65535], 1)@set(i, i + 1)}"},
      {"messages_each_pass", "@while(1){@nope()}"},
      {"sum_of_large_texts",
       "@set(s, @repeat('7', 100000))@set(i, 0)@while(i < 500){@push(a, s)@set(i, i + 1)}"
       "@while(1){@sum(a)}"},
      {"empty_passes", "@while(1){}"},
  };
  return list;
}

void BM_HostileTemplate(benchmark::State& state) {
  // The benchmark's argument is the index of the template in the list.
  const Hostile& h = hostile()[static_cast<std::size_t>(state.range(0))];
  std::uint64_t work = 0;
  std::vector<std::string> errors;
  for (auto _ : state) {
    auto buffer = TPT::SourceBuffer::fromMemory(h.tpt);
    TPT::TemplateParser parser(*buffer);
    const std::string rendered = parser.run();
    benchmark::DoNotOptimize(rendered.data());
    // The work count and the errors are copied out here because the parser ends with the
    // iteration, while the report is made after the loop.
    work = parser.work();
    parser.getErrors(errors);
  }
  // None of these templates ends its loop by itself, so a render that returns with no error
  // recorded counts as a failure.
  if (errors.empty()) {
    state.SkipWithError("the render was not ended");
    return;
  }
  // The label shows the template's name and the first error its render recorded.
  state.SetLabel(std::string(h.what) + ": " + errors.front());
  state.counters["Mwork"] = static_cast<double>(work) / 1e6;
}
// The range includes both ends, hence the minus one. It follows the list's size, so a new entry is
// run without a change here. One iteration is enough, as a single render may take seconds.
BENCHMARK(BM_HostileTemplate)
    ->DenseRange(0, static_cast<int>(hostile().size()) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
