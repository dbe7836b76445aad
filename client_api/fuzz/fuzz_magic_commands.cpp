// Fuzzes the account, JSONP, firmware, reset and driver-installation pages with random page
// variables (the input is the request's query) behind a portal host that refuses connections
// (a closed loopback port) and a firmware service of the fuzzer's own. No crash, and no file
// appears outside the data directory (a sibling folder stays empty).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/client/impl/firmware/firmware_updater_service.h"
#include "app/client/impl/magic/commands/firmware_pages.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "util/data_chunk.h"

namespace {

namespace fs = std::filesystem;

// The input's first byte, modulo the 18 entries, picks the page: byte 20 gives index 2,
// "/install/existing/form". Reordering or inserting entries makes saved inputs reach other pages,
// and each path must be known to the command registry or the run aborts.
const char* const kPaths[] = {"/install/form",
                              "/invite/form",
                              "/install/existing/form",
                              "/install/signup",
                              "/install/execute",
                              "/install/signup/execute",
                              "/history_read_jsonp",
                              "/read_user_settings_jsonp",
                              "/read_homepage_jsonp",
                              "/read_active_user_jsonp",
                              "/set_lang_jsonp",
                              "/install_skin",
                              "/log_jsonp",
                              "/check_for_update_jsonp",
                              "/perform_firmware_update",
                              "/poll_update_status_jsonp",
                              "/reset",
                              "/install_html_dd"};

// Unlike assert, this still stops the run in a build with NDEBUG, and the fuzzer reports the abort
// as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

void write(const fs::path& path, const std::string& text) {
  // An ofstream does not create folders, so the missing parents are made first.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct World {
  World() {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char name[] = "/tmp/fuzz_magic_commands_XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    root = name;
    home = root / "data";
    outside = root / "outside";
    fs::create_directories(outside);
    const fs::path skin = home / "skins" / "tarvo" / "templates";
    write(skin / "version.tpt", "");
    write(skin / "error.tpt", "<h1>@html(_error_header)</h1>");
    write(skin / "basestation.txt", "127.0.0.1:1");
    for (const char* t : {"prompt_create_profile.tpt", "prompt_create_profile_invite.tpt",
                          "prompt_create_profile_existing_user.tpt", "prompt_signup.tpt",
                          "signed_up.tpt", "perform_firmware_update.tpt"}) {
      write(skin / t, "@html(action)@html(prev_url)@html(newVersion)");
    }
    write(skin / "check_for_update_jsonp.tpt", "${callback}(${_new_version_json})");
    write(skin / "poll_update_status_jsonp.tpt", "${callback}(${state})");
    write(skin / "install_html_dd.tpt", "${callback}(${success})");
    write(home / "html_dd" / "dev1" / "firmware" / "version.txt", "2.0");
    write(home / "html_dd" / "dev1" / "firmware" / "firmware.bin", std::string(64, 'x'));
    write(home / "config" / "tarvo_config.ini",
          "skinBundleDirOverride=" + (home / "no_bundles").string() +
              "\nprobeServicePort=1\nurlPortalHostName=127.0.0\nurlPortalDomain=1:1\n");
    tarvo::CommonEnvironment::instance()->setHomeDirOverride(home.string());
    if (!tarvo::Configuration::read((home / "config").string(), true, std::string())) {
      std::abort();
    }
    tarvo::logShutdown();
    tarvo::FirmwareUpdaterOptions options;
    options.announcementPort = 0;
    service = std::make_shared<tarvo::FirmwareUpdaterService>(options);
    // The lambda holds its own shared_ptr, so the service stays alive for as long as the source is
    // installed, even after this World is gone.
    tarvo::setFirmwareServiceSourceForTesting([s = service] { return s; });
  }
  ~World() {
    // Stopped before its files are deleted. The error_code overload below reports a failed removal
    // without throwing from the destructor.
    service->stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
  fs::path home;
  fs::path outside;
  std::shared_ptr<tarvo::FirmwareUpdaterService> service;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // Built on the first input and kept until exit, so files a page leaves in the data directory are
  // still there for later inputs.
  static const World world;
  if (size < 1) return 0;
  const std::string query(reinterpret_cast<const char*>(bytes + 1), size - 1);
  const char* path = kPaths[bytes[0] % (sizeof kPaths / sizeof kPaths[0])];
  tarvo::MagicCommand* command = tarvo::MagicCommandRegistry::instance().find(path);
  check(command != nullptr);
  {
    // Declared before the context that fills it, so it outlives it; the block ends both before the
    // directory checks.
    std::shared_ptr<DataChunk> response;
    tarvo::MagicContext ctx(std::string("tarvo://self") + path + "?" + query, response, nullptr,
                            nullptr, false);
    command->execute(ctx);
  }
  // Runs after every input and once more in the destructor, so stop() must bear repeated calls on
  // the same service.
  world.service->stop();
  std::error_code error;
  // The call sets error before the right side reads it, so a deleted or unreadable folder fails
  // too.
  check(fs::is_empty(world.outside, error) && !error);
  // Only the top level is compared: a new root/x aborts, while root/data/x is accepted.
  for (const auto& entry : fs::directory_iterator(world.root, error)) {
    check(entry.path() == world.home || entry.path() == world.outside);
  }
  return 0;
}
