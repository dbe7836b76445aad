/*
 * Makes the command table on first use and hands out borrowed pointers from it. The usual path is
 * one atomic load; the first callers meet at a mutex, where one of them fills a new registry and
 * publishes it only when it is complete. Look-ups then read the map without a lock, so adding,
 * removing or resetting needs a time when no request is running.
 */
#include "app/client/impl/magic/magic_command_registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "app/client/impl/magic/commands/account_commands.h"
#include "app/client/impl/magic/commands/discover_commands.h"
#include "app/client/impl/magic/commands/firmware_pages.h"
#include "app/client/impl/magic/commands/info_commands.h"
#include "app/client/impl/magic/commands/install_html_dd_command.h"
#include "app/client/impl/magic/commands/jsonp_commands.h"
#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/commands/reset_password_command.h"
#include "app/client/impl/magic/commands/show_error_command.h"
#include "app/client/impl/magic/commands/show_home_page_command.h"
#include "base/log.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

// The mutex is allocated once and never deleted, so it still works for code that runs while static
// objects are being destroyed at process end.
std::mutex& registryMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Written under registryMutex; read without it once set (the registry is then only read).
std::atomic<MagicCommandRegistry*> theRegistry{nullptr};
std::atomic<int> populateCount{0};

}  // namespace

MagicCommandRegistry& MagicCommandRegistry::instance() {
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the filled map behind it.
  if (MagicCommandRegistry* registry = theRegistry.load(std::memory_order_acquire)) {
    return *registry;
  }
  const std::lock_guard<std::mutex> guard(registryMutex());
  // Another thread may have made the registry between the first load and the lock, so look again.
  // The mutex already orders this read, so relaxed is enough.
  MagicCommandRegistry* registry = theRegistry.load(std::memory_order_relaxed);
  if (registry == nullptr) {
    registry = new MagicCommandRegistry;
    // Filled before it is published. Storing the pointer first would let another thread search a
    // half-filled map and miss commands.
    registry->populate();
    theRegistry.store(registry, std::memory_order_release);
  }
  return *registry;
}

MagicCommandRegistry::~MagicCommandRegistry() {
  commands_.clear();
  TLOG(trace) << "Magic command registry emptied";
}

// The pointer stays valid until the command is replaced or removed, or the registry is deleted.
MagicCommand* MagicCommandRegistry::find(const std::string& path) const {
  const auto it = commands_.find(path);
  return it == commands_.end() ? nullptr : it->second.get();
}

// Null is ignored, so every pointer in the map can be used without a test. When the path is taken,
// the assignment deletes the old command, and pointers that find() gave out for it dangle.
void MagicCommandRegistry::add(std::unique_ptr<MagicCommand> command) {
  if (!command) return;
  const std::string path = command->path();
  commands_[path] = std::move(command);
}

bool MagicCommandRegistry::remove(const std::string& path) { return commands_.erase(path) != 0; }

// The map is already in path order; the sort matters when `out` arrives with entries, because
// those are sorted in as well. They must not be null, as the comparison reads their paths.
void MagicCommandRegistry::listCommands(std::vector<MagicCommand*>& out) const {
  for (const auto& entry : commands_) out.push_back(entry.second.get());
  std::sort(out.begin(), out.end(),
            [](const MagicCommand* a, const MagicCommand* b) { return a->path() < b->path(); });
}

// The order decides only which command stays if two have the same path: the later one replaces the
// earlier, and the logged count is then one lower.
void MagicCommandRegistry::populate() {
  // The built-in commands in table order; later pages add theirs here.
  add(std::make_unique<PromptCreateProfileCommand>());
  add(std::make_unique<PerformCreateProfileCommand>());
  add(std::make_unique<ShowImageCommand>());
  add(std::make_unique<PromptLoginCommand>());
  add(std::make_unique<PerformLoginCommand>());
  add(std::make_unique<AboutCommand>());
  add(std::make_unique<ProbeCommand>());
  add(std::make_unique<LogoutCommand>());
  add(std::make_unique<HelpCommand>());
  add(std::make_unique<PromptSubmitReportCommand>());
  add(std::make_unique<PromptCreateProfileInviteCommand>());
  add(std::make_unique<FeatureEnabledCommand>());
  add(std::make_unique<ShowErrorCommand>());
  add(std::make_unique<PromptCreateProfileExistingUserCommand>());
  add(std::make_unique<LogsCommand>());
  add(std::make_unique<ShowLogCommand>());
  add(std::make_unique<DiscoverCommand>());
  add(std::make_unique<SetHomePageCommand>());
  add(std::make_unique<ShowHomePageCommand>());
  add(std::make_unique<PromptSignupCommand>());
  add(std::make_unique<PerformSignupCommand>());
  add(std::make_unique<SetLanguageCommand>());
  add(std::make_unique<DiscoverWithAclCommand>());
  add(std::make_unique<HistoryAddCommand>());
  add(std::make_unique<HistoryReadJsonCommand>());
  add(std::make_unique<ShowTemplateMagicCommand>());
  add(std::make_unique<SetLangJsonCommand>());
  add(std::make_unique<ReadUserSettingsJson>());
  add(std::make_unique<ReadActiveUserJson>());
  add(std::make_unique<ReadHomePageJson>());
  add(std::make_unique<InstallSkinJsonCommand>());
  add(std::make_unique<LogJsonCommand>());
  add(std::make_unique<CheckForUpdateJsonp>());
  add(std::make_unique<PerformFirmwareUpdateCommand>());
  add(std::make_unique<PollUpdateStatusJsonp>());
  add(std::make_unique<ResetPasswordCommand>());
  add(std::make_unique<InstallHtmlDdCommand>());
  ++populateCount;
  TLOG(trace) << "Magic command registry populated, cmd count is " << commands_.size();
}

void MagicCommandRegistry::resetForTesting() {
  // The mutex keeps this apart from a creation in instance(). The pointer is emptied before the
  // old registry is deleted, and a reset before first use deletes null, which does nothing.
  const std::lock_guard<std::mutex> guard(registryMutex());
  delete theRegistry.exchange(nullptr);
  populateCount = 0;
}

int MagicCommandRegistry::populateCountForTesting() { return populateCount.load(); }

}  // namespace tarvo
