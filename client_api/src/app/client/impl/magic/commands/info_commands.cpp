/*
 * Builds the information and support pages: ending the session, version and help, the network
 * probe, the error report and the log viewer. The commands gather text from the session, the
 * configuration, network helpers and log files, put it into the context's variables and render
 * their own template. The probe and error report pages share the same STUN text helper. Private
 * mode limits what is shown of the logs: the error report then carries an empty log and the viewer
 * refuses, while the list of log names is still given.
 */
#include "app/client/impl/magic/commands/info_commands.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "base/version.h"
#include "util/address_util.h"
#include "util/file_utils.h"
#include "util/http_utils.h"
#include "util/stun/stun_client.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

constexpr const char* kNotLoggedIn = "(not logged in)";
constexpr const char* kNetworkProbed = "2000011";

bool userDataDir(std::string& dir) {
  return CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName());
}

bool isRegularFile(const std::string& path) {
  // The error_code overload does not throw; an empty path, a missing file, a directory or a path
  // that cannot be examined all give false.
  boost::system::error_code error;
  return boost::filesystem::is_regular_file(path, error) && !error;
}

bool readWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Tests for a real read error only, so an empty file is a success with empty text.
  return !in.bad();
}

std::string stunReportText() {
  std::ostringstream out;
  const int timeout = Configuration::stunProbeTimeout();
  // A negative setting is raised to zero: -5 gives 0 ms, 3000 stays 3000 ms.
  out << stun::runStunProbe(std::chrono::milliseconds(timeout > 0 ? timeout : 0));
  return out.str();
}

}  // namespace

std::string currentLogFilePath() {
  std::vector<std::pair<std::string, std::string>> adapters;
  logListAdapters(adapters);
  std::string path;
  // The last adapter with a non-empty second value wins: for the values "", "a.txt" and "b.txt"
  // the result is "b.txt". With none the path stays empty, which the error report page turns into
  // a failure through its regular-file test.
  for (const auto& adapter : adapters) {
    if (!adapter.second.empty()) path = adapter.second;
  }
  return path;
}

std::string networkProbeReport() {
  // The set lists each address once and in sorted order, whatever order the interfaces are found
  // in.
  std::set<std::string> addresses;
  getActiveInterfaces(addresses);
  std::string report = "Active interfaces:\n";
  for (const std::string& address : addresses) report += address + "\n";
  report += "\n";
  return report + stunReportText();
}

LogoutCommand::LogoutCommand()
    : MagicCommand("/logout", "End the current Session", "logout.tpt", false) {}

bool LogoutCommand::execute(MagicContext& ctx) {
  const std::shared_ptr<SessionInterface> session = ctx.session();
  // A missing or already inactive session is simply skipped, so logging out twice still gives the
  // redirect or the page.
  if (session && session->isActive()) session->logout();
  std::string url;
  if (ctx.variables().getIfPresent("url", url)) {
    ctx.redirect(url);
    TLOG(debug) << "User logged out, session gracefully ended, redirecting";
    return true;
  }
  // The query string of this request is passed on, so the login form is opened with the same
  // parameters.
  ctx.variables().set("login_url", "/login/form" + ctx.queryString());
  renderTemplate(ctx);
  TLOG(debug) << "User logged out, session gracefully ended";
  return true;
}

AboutCommand::AboutCommand()
    : MagicCommand("/about", "Show version info and more", "about.tpt", false) {}

bool AboutCommand::execute(MagicContext& ctx) {
  std::string email = kNotLoggedIn;
  const std::shared_ptr<SessionInterface> session = ctx.session();
  if (session && session->isActive()) email = session->getEmail();
  MagicVariables& vars = ctx.variables();
  vars.set("email", email);
  vars.set("domain", Configuration::urlPortalDomain());
  return renderTemplate(ctx);
}

HelpCommand::HelpCommand() : MagicCommand("/help", "Show help", "help.tpt", false) {}

bool HelpCommand::execute(MagicContext& ctx) {
  std::vector<MagicCommand*> commands;
  // The list comes from the registry itself, so a newly registered command appears on the page
  // with no change here unless it reports itself as hidden.
  MagicCommandRegistry::instance().listCommands(commands);
  std::map<std::string, std::string> table;
  // The same rows as two lists in path order, for templates that walk them by index.
  std::vector<std::string> paths;
  std::vector<std::string> descriptions;
  for (const MagicCommand* command : commands) {
    if (command->isHidden()) continue;
    table[command->path()] = command->description();
    // Both lists grow in the same pass, after the hidden check, so index i names the same command
    // in each. Adding to only one of them would pair every later path with a wrong description.
    paths.push_back(command->path());
    descriptions.push_back(command->description());
  }
  MagicVariables& vars = ctx.variables();
  vars.set("support_url", Configuration::urlWww());
  vars.setHash("commands", table);
  vars.setList("command_paths", paths);
  vars.setList("command_descriptions", descriptions);
  vars.set("magic", ctx.baseUrl());
  return renderTemplate(ctx);
}

ProbeCommand::ProbeCommand()
    : MagicCommand("/probe", "Probe network configuration", "probe.tpt", false) {}

bool ProbeCommand::execute(MagicContext& ctx) {
  // Probed once and used for both variables, so the plain and the encoded text agree. A second
  // call would run the probe again and could give a different result.
  const std::string report = networkProbeReport();
  MagicVariables& vars = ctx.variables();
  vars.set("results", report);
  vars.set("results_encoded", urlEncode(report));
  vars.set("probe_support_url", Configuration::urlSupport() + "/submit");
  vars.set("probe_support_event_code", kNetworkProbed);
  return renderTemplate(ctx);
}

PromptSubmitReportCommand::PromptSubmitReportCommand()
    : MagicCommand("/prompt_submit_report", "Submit an error report and log files",
                   "prompt_submit_report.tpt", false) {}

bool PromptSubmitReportCommand::execute(MagicContext& ctx) {
  ctx.ensureSessionId();
  MagicVariables& vars = ctx.variables();
  vars.set("support_url", Configuration::urlSupport());
  vars.set("plugin_version", Version::current().toString());
  vars.set("browser_info", "");
  vars.set("operating_system", CommonEnvironment::instance()->osProductName());
  const std::shared_ptr<SessionInterface> session = ctx.session();
  // Without an active session the field is empty, not the "(not logged in)" text of the about
  // page, since this value goes into a report.
  vars.set("email", session && session->isActive() ? session->getEmail() : std::string());
  vars.set("stun_results", stunReportText());

  const std::string path = currentLogFilePath();
  // This test runs in private mode as well: without a log file there is no page, even though the
  // log text would then be left empty.
  if (!isRegularFile(path)) {
    TLOG(error) << "No such log file: " << path;
    return false;
  }
  vars.set("logfilename", path);
  std::string log;
  if (!Configuration::enablePrivateMode()) {
    if (!readWhole(path, log)) {
      TLOG(error) << "Error reading log file " << path;
      return false;
    }
    // Keeps the newest part, as logs grow at the end: a file 100 bytes over the limit loses its
    // first 100 bytes. The cut counts bytes, so the text may begin in the middle of a line.
    if (log.size() > kMaxLogBytes) log.erase(0, log.size() - kMaxLogBytes);
  }
  vars.set("log", log);
  return renderTemplate(ctx);
}

LogsCommand::LogsCommand() : MagicCommand("/logs", "Show log files", "logs.tpt", false) {}

bool LogsCommand::execute(MagicContext& ctx) {
  std::string dir;
  if (!userDataDir(dir)) return false;
  // A set, so the page lists the names in sorted order.
  std::set<std::string> names;
  if (!listFiles(names, dir + "/logs", ".txt")) return false;
  MagicVariables& vars = ctx.variables();
  vars.setList("logfiles", std::vector<std::string>(names.begin(), names.end()));
  vars.set("title", "Show log files");
  vars.set("magic", "tarvo://self/logs");
  return renderTemplate(ctx);
}

ShowLogCommand::ShowLogCommand()
    : MagicCommand("/show_log", "Show a Tarvo Log File", "show_log.tpt", true) {
  requiredParameters_.push_back("file");
}

bool ShowLogCommand::execute(MagicContext& ctx) {
  if (Configuration::enablePrivateMode()) return false;
  // A failed parameter check returns false here, whereas the settings and firmware commands return
  // true for it.
  if (!checkParameters(ctx)) return false;
  MagicVariables& vars = ctx.variables();
  const std::string name = vars.get("file");
  // The name comes from the request and is joined to the logs directory below, so it has to be
  // checked before the path is built. Dropping or moving this test would let a name with parent
  // directory steps reach files outside that directory.
  if (!MagicContext::isSafeRelativePath(name)) {
    TLOG(error) << "Invalid filename: " << name;
    return false;
  }
  std::string dir;
  if (!userDataDir(dir)) return false;
  const std::string path = dir + "/logs/" + name;
  if (!isRegularFile(path)) {
    TLOG(error) << "No such log file: " << path;
    return false;
  }
  std::string text;
  if (!readWhole(path, text)) {
    TLOG(error) << "Error reading log file " << path;
    return false;
  }
  std::string content;
  content.reserve(text.size());
  // The text is placed in an HTML page, so angle brackets are replaced to keep log text from being
  // read as tags: "<init>" becomes "&lt;init&gt;". The reserved size is that of the raw text; the
  // string grows further when there are replacements.
  for (const char c : text) {
    if (c == '<') {
      content += "&lt;";
    } else if (c == '>') {
      content += "&gt;";
    } else {
      content += c;
    }
  }
  vars.set("file", name);
  vars.set("content", content);
  return renderTemplate(ctx);
}

}  // namespace tarvo
