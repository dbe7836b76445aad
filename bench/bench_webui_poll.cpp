// The firmware poll page through the C interface (tarvoFetchUrl on one bare session) beside the
// very same bytes saved as a skin file and answered as one, in one run. Goal: the median poll
// fetch at most 3x the static one. Before any update the poll answers the service's initial
// values; the page is rendered from "poll_update_status_jsonp.tpt" each time.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/environment_common.h"
#include "tarvo_client_api.h"

namespace {

const char* const kPollUrl = "tarvo://self/poll_update_status_jsonp?callback=cb";
const char* const kStaticUrl = "tarvo://self/bench_static_poll";

// Answers with the skin file "images/poll.json", as the image command answers skin images.
class StaticPollCommand : public tarvo::MagicCommand {
 public:
  StaticPollCommand() : MagicCommand("/bench_static_poll", "bench", "", true) {}
  bool execute(tarvo::MagicContext& ctx) override { return ctx.sendSkinImage("poll.json"); }
};

struct World {
  World() {
    char name[] = "/tmp/bench_webui_poll_XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    home = name;
    tarvo::CommonEnvironment::instance()->setStaticResourceDirOverride(TARVO_SKINS_PARENT);
    std::ofstream(home + "/tarvo_config.ini") << "logSetting=*.fatal\n";
    if (tarvoStartup(home.c_str()) != TARVO_OK || tarvoOpenSessionBare(&session) != TARVO_OK) {
      std::abort();
    }
    tarvo::MagicCommandRegistry::instance().add(std::make_unique<StaticPollCommand>());
    page = fetch(kPollUrl);
    std::ofstream(home + "/skins/tarvo/images/poll.json", std::ios::binary) << page;
    if (page.empty() || fetch(kStaticUrl) != page) std::abort();
  }
  ~World() {
    tarvoCloseSession(session);
    tarvoShutdown();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  std::string fetch(const char* url) const {
    char* data = nullptr;
    int length = 0;
    char* mime = nullptr;
    std::string out;
    if (tarvoFetchUrl(session, url, &data, &length, &mime) == TARVO_OK && data != nullptr) {
      out.assign(data, static_cast<std::size_t>(length));
    }
    tarvoFree(data);
    tarvoFree(mime);
    return out;
  }
  std::string home;
  TarvoSessionHandle session = 0;
  std::string page;
};

World& world() {
  static World* made = new World;  // the library stays started for the whole run
  return *made;
}

void fetchLoop(benchmark::State& state, const char* url) {
  const World& w = world();
  for (auto _ : state) {
    if (w.fetch(url).size() != w.page.size()) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PollPage(benchmark::State& state) { fetchLoop(state, kPollUrl); }
void BM_StaticPoll(benchmark::State& state) { fetchLoop(state, kStaticUrl); }

BENCHMARK(BM_PollPage)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_StaticPoll)->UseRealTime()->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
