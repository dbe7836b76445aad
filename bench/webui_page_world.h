// The library started in a temporary home with one bare session, for benchmarks of built-in
// pages: a page fetched through tarvoFetchUrl beside the very same bytes saved in the installed
// skin and answered as a skin file (a command that sends it as the image command does).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/environment_common.h"
#include "scratch_folder.h"
#include "tarvo_client_api.h"

namespace benchsupport {

// The static twin's address; it answers the skin file "images/<file>".
inline const char* const kStaticPageUrl = "tarvo://self/bench_static_page";

class StaticPageCommand : public tarvo::MagicCommand {
 public:
  explicit StaticPageCommand(std::string file)
      : MagicCommand("/bench_static_page", "bench", "", true), file_(std::move(file)) {}
  bool execute(tarvo::MagicContext& ctx) override { return ctx.sendSkinImage(file_); }

 private:
  std::string file_;
};

class WebUiPageWorld {
 public:
  // Fetches `pageUrl` once and saves it as the skin file `staticFile`; ends the process when
  // either fetch fails or they differ.
  WebUiPageWorld(const std::string& pageUrl, const std::string& staticFile) {
    home_ = scratchFolder("bench_webui_");
    tarvo::CommonEnvironment::instance()->setStaticResourceDirOverride(TARVO_SKINS_PARENT);
    std::ofstream(home_ + "/tarvo_config.ini") << "logSetting=*.fatal\n";
    if (tarvoStartup(home_.c_str()) != TARVO_OK || tarvoOpenSessionBare(&session_) != TARVO_OK) {
      fail("library not started");
    }
    tarvo::MagicCommandRegistry::instance().add(std::make_unique<StaticPageCommand>(staticFile));
    page_ = fetch(pageUrl.c_str());
    std::ofstream(home_ + "/skins/tarvo/images/" + staticFile, std::ios::binary) << page_;
    if (page_.empty() || fetch(kStaticPageUrl) != page_) fail("page not fetched");
    settleSkin();
  }
  ~WebUiPageWorld() {
    tarvoCloseSession(session_);
    tarvoShutdown();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // The skin as it is after a while in use: the web UI does not rely on what it found in a
  // folder or read from a file changed within the last seconds (a change in the same tick of
  // the file system's clock would not show), so its folders and files are dated an hour back.
  void settleSkin() const {
    const timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    std::error_code error;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(home_ + "/skins", error)) {
      if (::utimensat(AT_FDCWD, entry.path().c_str(), times, 0) != 0) fail("skin not dated");
    }
  }

  std::string fetch(const char* url) const {
    char* data = nullptr;
    int length = 0;
    char* mime = nullptr;
    std::string out;
    if (tarvoFetchUrl(session_, url, &data, &length, &mime) == TARVO_OK && data != nullptr) {
      out.assign(data, static_cast<std::size_t>(length));
    }
    tarvoFree(data);
    tarvoFree(mime);
    return out;
  }

  // Fetches `url` once per iteration; an answer of another size than the page ends the run.
  void fetchLoop(benchmark::State& state, const char* url) const {
    for (auto _ : state) {
      if (fetch(url).size() != page_.size()) {
        state.SkipWithError("wrong answer");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_.size()));
  }

 private:
  std::string home_;
  TarvoSessionHandle session_ = 0;
  std::string page_;
};

}  // namespace benchsupport
