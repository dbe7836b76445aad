// The built-in pages through the C interface (tarvoFetchUrl on one bare session), measured in
// one run:
//
// - BM_RenderedPage beside BM_StaticPage: the show-error page rendered from its template, and
//   the very same bytes saved as "page.html" in the installed skin and answered as a skin file
//   (a command that sends it as the image command does). Goal: median rendered fetch at most 3x
//   the static one.
// - BM_RenderedPage with 1 and 8 threads: fetches per second (items/s). Goal: 8 threads reach at
//   least 3x the rate of one (the registry and MIME table are read without locks).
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

const char* const kPageUrl = "tarvo://self/show_error?event=2000025&details=bench";
const char* const kStaticUrl = "tarvo://self/bench_static_page";

// Answers with the skin file "images/page.html", as the image command answers skin images.
class StaticPageCommand : public tarvo::MagicCommand {
 public:
  StaticPageCommand() : MagicCommand("/bench_static_page", "bench", "", true) {}
  bool execute(tarvo::MagicContext& ctx) override { return ctx.sendSkinImage("page.html"); }
};

struct World {
  World() {
    char name[] = "/tmp/bench_webui_XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    home = name;
    tarvo::CommonEnvironment::instance()->setStaticResourceDirOverride(TARVO_SKINS_PARENT);
    std::ofstream(home + "/tarvo_config.ini") << "logSetting=*.fatal\n";
    if (tarvoStartup(home.c_str()) != TARVO_OK || tarvoOpenSessionBare(&session) != TARVO_OK) {
      std::abort();
    }
    tarvo::MagicCommandRegistry::instance().add(std::make_unique<StaticPageCommand>());
    page = fetch(kPageUrl);
    std::ofstream(home + "/skins/tarvo/images/page.html", std::ios::binary) << page;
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
    const std::string body = w.fetch(url);
    if (body.size() != w.page.size()) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.page.size()));
}

void BM_RenderedPage(benchmark::State& state) { fetchLoop(state, kPageUrl); }
void BM_StaticPage(benchmark::State& state) { fetchLoop(state, kStaticUrl); }

BENCHMARK(BM_RenderedPage)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_StaticPage)->Threads(1)->UseRealTime()->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
