// The firmware poll page through the C interface (tarvoFetchUrl on one bare session) beside the
// very same bytes saved as a skin file and answered as one, in one run. Goal: the median poll
// fetch at most 3x the static one. Before any update the poll answers the service's initial
// values; the page is rendered from "poll_update_status_jsonp.tpt" each time.
#include "webui_page_world.h"

namespace {

const char* const kPollUrl = "tarvo://self/poll_update_status_jsonp?callback=cb";

const benchsupport::WebUiPageWorld& world() {
  // The library stays started for the whole run.
  static const auto* made = new benchsupport::WebUiPageWorld(kPollUrl, "poll.json");
  return *made;
}

void BM_PollPage(benchmark::State& state) { world().fetchLoop(state, kPollUrl); }
void BM_StaticPoll(benchmark::State& state) {
  world().fetchLoop(state, benchsupport::kStaticPageUrl);
}

BENCHMARK(BM_PollPage)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_StaticPoll)->UseRealTime()->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
