// Fuzzes a web-UI request: a MagicContext made from a random URL and a random POST body with a
// random MIME type (through the fetch's post-data receiver), then the show-error command and a
// file answer of a random relative path over a small installed skin. No crash, no byte of a
// file outside the skin folder in any answer, and the web session store never holds more than
// its bound. Then one of the built-in pages runs with the same random page variables: no file
// is written in the data directory besides "language.txt", "homepage.txt" and the history file,
// and no answer carries the secret (no file read outside the skin and the log folder).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "app/client/impl/magic/commands/discover_commands.h"
#include "app/client/impl/magic/commands/info_commands.h"
#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/commands/show_error_command.h"
#include "app/client/impl/magic/commands/show_home_page_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/magic/web_session_store.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "util/data_chunk.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "SECRET-OUTSIDE-THE-SKIN";

const char* const kTypes[] = {"", "application/x-www-form-urlencoded", "text/plain",
                              "multipart/form-data; boundary=XyZ", "application/octet-stream"};

void check(bool condition) {
  if (!condition) std::abort();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A data directory with an installed "tarvo" skin, and a secret file beside the skins folder.
struct World {
  World() {
    char name[] = "/tmp/fuzz_magic_context_XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    home = name;
    const fs::path skin = home / "skins" / "tarvo";
    write(skin / "templates" / "version.tpt", "");
    write(skin / "templates" / "error.tpt", "<h1>@html(_error_header)</h1>${_error_body}");
    write(skin / "templates" / "redirect.tpt", "<a href=\"@html(_url)\">go</a>");
    write(skin / "images" / "logo.png", "PNG-bytes");
    write(home / "secret.txt", kSecret);
    write(home / "skins" / "secret.png", kSecret);
    write(home / "config" / "tarvo_config.ini",
          "skinBundleDirOverride=" + (home / "no_bundles").string() + "\n");
    tarvo::CommonEnvironment::instance()->setHomeDirOverride(home.string());
    if (!tarvo::Configuration::read((home / "config").string(), true, std::string())) {
      std::abort();
    }
    tarvo::logShutdown();
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  fs::path home;
};

// Every regular file below the data directory, relative to it.
std::set<std::string> filesBelow(const fs::path& home) {
  std::set<std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(home, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) files.insert(fs::relative(it->path(), home, error).string());
  }
  return files;
}

// A built-in page chosen by `selector`, made for this one request (none that probes the
// network).
std::unique_ptr<tarvo::MagicCommand> builtInPage(unsigned selector) {
  switch (selector % 14) {
    case 0:
      return std::make_unique<tarvo::ShowHomePageCommand>();
    case 1:
      return std::make_unique<tarvo::PromptLoginCommand>();
    case 2:
      return std::make_unique<tarvo::PerformLoginCommand>();
    case 3:
      return std::make_unique<tarvo::DiscoverCommand>();
    case 4:
      return std::make_unique<tarvo::DiscoverWithAclCommand>();
    case 5:
      return std::make_unique<tarvo::SetLanguageCommand>();
    case 6:
      return std::make_unique<tarvo::SetHomePageCommand>();
    case 7:
      return std::make_unique<tarvo::ShowTemplateMagicCommand>();
    case 8:
      return std::make_unique<tarvo::ShowImageCommand>();
    case 9:
      return std::make_unique<tarvo::HistoryAddCommand>();
    case 10:
      return std::make_unique<tarvo::LogoutCommand>();
    case 11:
      return std::make_unique<tarvo::AboutCommand>();
    case 12:
      return std::make_unique<tarvo::LogsCommand>();
    default:
      return std::make_unique<tarvo::ShowLogCommand>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const World world;
  if (size < 2) return 0;
  const std::string input(reinterpret_cast<const char*>(bytes + 1), size - 1);
  // URL, NUL, body, NUL, relative path.
  const std::size_t first = input.find('\0');
  const std::string url = input.substr(0, first);
  std::string body;
  std::string relative = "images/logo.png";
  if (first != std::string::npos) {
    const std::size_t second = input.find('\0', first + 1);
    body = input.substr(first + 1,
                        second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) relative = input.substr(second + 1);
  }
  const std::string mimeType = kTypes[bytes[0] % (sizeof kTypes / sizeof kTypes[0])];
  tarvo::ApiPostDataReceiver post(body.empty() ? nullptr : body.data(), body.size(), mimeType);

  const auto holdsSecret = [](const std::shared_ptr<DataChunk>& chunk) {
    if (!chunk) return false;
    const std::string text(reinterpret_cast<const char*>(chunk->data()), chunk->length());
    return text.find(kSecret) != std::string::npos;
  };
  {
    std::shared_ptr<DataChunk> response;
    tarvo::MagicContext ctx(url, response, &post, nullptr, (bytes[0] & 0x80) != 0);
    tarvo::ShowErrorCommand command;
    check(command.execute(ctx));
    std::string type;
    check(ctx.getMimeType(type));
    check(!holdsSecret(response));
    ctx.sendFile((world.home / "skins" / "tarvo").string(), relative);
    check(!holdsSecret(response));
    ctx.sendSkinImage(relative);
    check(!holdsSecret(response));
    if (bytes[0] & 0x40) ctx.ensureSessionId();
    ctx.renderTemplate("redirect.tpt");
  }
  {
    static const std::set<std::string> before = [] {
      tarvo::setDeviceDiscoverySeamForTesting([] { return std::vector<std::string>{"a"}; });
      return filesBelow(world.home);
    }();
    std::shared_ptr<DataChunk> response;
    tarvo::MagicContext ctx(url, response, &post, nullptr, (bytes[0] & 0x80) != 0);
    builtInPage(bytes[0])->execute(ctx);
    check(!holdsSecret(response));
    for (const std::string& file : filesBelow(world.home)) {
      check(before.count(file) != 0 || file == "language.txt" || file == "homepage.txt" ||
            file == "data/history.txt");
    }
  }
  check(tarvo::WebSessionStore::instance().size() <= tarvo::WebSessionStore::kMaxSessions);
  return 0;
}
