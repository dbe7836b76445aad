// The built-in pages through the C interface (tarvoFetchUrl on one bare session), measured in
// one run:
//
// - BM_RenderedPage beside BM_StaticPage: the show-error page rendered from its template, and
//   the very same bytes saved as "page.html" in the installed skin and answered as a skin file
//   (a command that sends it as the image command does). Goal: median rendered fetch at most 3x
//   the static one.
// - BM_RenderedPage with 1 and 8 threads: fetches per second (items/s). Goal: 8 threads reach at
//   least 3x the rate of one (the registry and MIME table are read without locks).
#include "webui_page_world.h"

namespace {

const char* const kPageUrl = "tarvo://self/show_error?event=2000025&details=bench";

const benchsupport::WebUiPageWorld& world() {
  // The library stays started for the whole run.
  static const auto* made = new benchsupport::WebUiPageWorld(kPageUrl, "page.html");
  return *made;
}

void BM_RenderedPage(benchmark::State& state) { world().fetchLoop(state, kPageUrl); }
void BM_StaticPage(benchmark::State& state) {
  world().fetchLoop(state, benchsupport::kStaticPageUrl);
}

BENCHMARK(BM_RenderedPage)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_StaticPage)->Threads(1)->UseRealTime()->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
