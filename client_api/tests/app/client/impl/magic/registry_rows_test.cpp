// The rows this group of pages adds to the command registry: path, class, template, hidden flag
// and required parameters in order.
#include <iterator>
#include <typeinfo>

#include "app/client/impl/magic/commands/account_commands.h"
#include "app/client/impl/magic/commands/firmware_pages.h"
#include "app/client/impl/magic/commands/install_html_dd_command.h"
#include "app/client/impl/magic/commands/jsonp_commands.h"
#include "app/client/impl/magic/commands/reset_password_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "magic_fixture.h"

namespace tarvo::test {
namespace {

// Compares the command registry with tables written out by hand, so that a changed, lost or added
// page shows up as a difference. One test looks up each row by its path, checks the command's
// properties and then reads its template from the installed skin. The other goes through the
// complete list of paths and compares its length with the registry's size. A new page therefore
// needs an entry in the complete list, and one in the rows as well if its details are to be
// checked.
struct Row {
  const char* path;
  // A reference, because std::type_info cannot be copied. The objects that typeid yields live
  // until the program ends, so keeping it is fine.
  const std::type_info& type;
  // Empty for commands without a template, such as most of the JSONP ones; the template check
  // below passes over those.
  const char* templateName;
  bool hidden;
  // Compared as a list, so the order counts: {"email", "token"} would not match {"token",
  // "email"}.
  std::vector<std::string> required;
};

TEST_F(MagicTest, RegistryRowsOfAccountsJsonpFirmwareResetAndInstall) {
  const Row rows[] = {
      {"/install/form",
       typeid(PromptCreateProfileCommand),
       "prompt_create_profile.tpt",
       true,
       {"token", "email"}},
      {"/install/execute",
       typeid(PerformCreateProfileCommand),
       "perform_create_profile.tpt",
       true,
       {"email", "password"}},
      {"/invite/form",
       typeid(PromptCreateProfileInviteCommand),
       "prompt_create_profile_invite.tpt",
       true,
       {"token", "email"}},
      {"/install/existing/form",
       typeid(PromptCreateProfileExistingUserCommand),
       "prompt_create_profile_existing_user.tpt",
       false,
       {}},
      {"/install/signup", typeid(PromptSignupCommand), "prompt_signup.tpt", false, {}},
      {"/install/signup/execute",
       typeid(PerformSignupCommand),
       "signed_up.tpt",
       true,
       {"email", "password"}},
      {"/history_read_jsonp", typeid(HistoryReadJsonCommand), "", true, {}},
      {"/set_lang_jsonp", typeid(SetLangJsonCommand), "", true, {}},
      {"/read_user_settings_jsonp", typeid(ReadUserSettingsJson), "", true, {}},
      {"/read_active_user_jsonp", typeid(ReadActiveUserJson), "", true, {}},
      {"/read_homepage_jsonp", typeid(ReadHomePageJson), "", true, {}},
      {"/install_skin", typeid(InstallSkinJsonCommand), "", true, {"url"}},
      {"/log_jsonp", typeid(LogJsonCommand), "", true, {"level", "string"}},
      {"/check_for_update_jsonp",
       typeid(CheckForUpdateJsonp),
       "check_for_update_jsonp.tpt",
       true,
       {"currentVersion", "host"}},
      {"/perform_firmware_update",
       typeid(PerformFirmwareUpdateCommand),
       "perform_firmware_update.tpt",
       true,
       {"currentVersion", "host", "macAddr"}},
      {"/poll_update_status_jsonp",
       typeid(PollUpdateStatusJsonp),
       "poll_update_status_jsonp.tpt",
       true,
       {}},
      {"/reset", typeid(ResetPasswordCommand), "signed_up.tpt", true, {"email"}},
      {"/install_html_dd",
       typeid(InstallHtmlDdCommand),
       "install_html_dd.tpt",
       true,
       {"host", "session_key"}},
  };
  MagicCommandRegistry& registry = MagicCommandRegistry::instance();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    MagicCommand* command = registry.find(row.path);
    // Has to stop the test here, since the lines below dereference the pointer.
    ASSERT_NE(command, nullptr);
    // typeid on the dereferenced pointer gives the class of the actual object. The match is exact:
    // a class derived from the expected one would fail.
    EXPECT_EQ(typeid(*command), row.type);
    EXPECT_EQ(command->path(), row.path);
    // Different paths may share a template: /install/signup/execute and /reset both name
    // signed_up.tpt.
    EXPECT_EQ(command->templateName(), row.templateName);
    EXPECT_EQ(command->isHidden(), row.hidden);
    // An empty list in the row is a check too: /install/signup must require nothing.
    EXPECT_EQ(command->requiredParameters(), row.required);
    EXPECT_FALSE(command->description().empty());
  }
  // Every template named here comes with the skin.
  for (const Row& row : rows) {
    // readSkinFile needs a real name, so rows with an empty one are left out.
    if (*row.templateName == '\0') continue;
    const std::string name = row.templateName;
    if (name == "perform_create_profile.tpt") continue;  // registered, never rendered
    std::string text;
    MagicContext& ctx = context("tarvo://self/");
    // Reading goes through the skin lookup and not the source tree, so a template that was
    // registered but not packed into the skin is found missing here.
    EXPECT_TRUE(ctx.readSkinFile(name, text)) << name;
  }
}

// Every page of the web UI is registered, each under its own path, and nothing else.
TEST_F(MagicTest, RegistryHoldsEveryBuiltInPage) {
  // Each path must appear once. A path listed twice would be found both times but would make the
  // count one too high for the size check.
  const char* paths[] = {"/install/form",
                         "/install/execute",
                         "/show_image",
                         "/login/form",
                         "/login/execute",
                         "/about",
                         "/probe",
                         "/logout",
                         "/help",
                         "/prompt_submit_report",
                         "/invite/form",
                         "/feature_enabled",
                         "/show_error",
                         "/install/existing/form",
                         "/logs",
                         "/show_log",
                         "/discover",
                         "/set_home_page",
                         "/show_home_page",
                         "/install/signup",
                         "/install/signup/execute",
                         "/set_lang",
                         "/discover_acl",
                         "/history_add",
                         "/history_read_jsonp",
                         "/show_template",
                         "/set_lang_jsonp",
                         "/read_user_settings_jsonp",
                         "/read_active_user_jsonp",
                         "/read_homepage_jsonp",
                         "/install_skin",
                         "/log_jsonp",
                         "/check_for_update_jsonp",
                         "/perform_firmware_update",
                         "/poll_update_status_jsonp",
                         "/reset",
                         "/install_html_dd"};
  MagicCommandRegistry& registry = MagicCommandRegistry::instance();
  for (const char* path : paths) {
    const MagicCommand* command = registry.find(path);
    // Stops at the first missing path, as the next line uses the pointer; the path is printed
    // because there is no trace in this loop.
    ASSERT_NE(command, nullptr) << path;
    EXPECT_EQ(command->path(), path);
  }
  // Together with the lookups above this rules out additional pages: 37 different paths were
  // found, so a registry of 38 would hold one that is not in the list.
  EXPECT_EQ(registry.size(), std::size(paths));
}

}  // namespace
}  // namespace tarvo::test
