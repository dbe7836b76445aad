// The small JSONP readers and writers that page scripts call (also from pages of other
// origins): the browsing history, the language, the logged-in user's e-mail and the home page,
// setting the language, acknowledging a skin installation and writing a line to the log. Each
// writes its answer text by hand: the callback, then "({})" or "({ \"name\": value })", every
// inserted text escaped as the content of a JSON string; the client receives
// "application/json".
#pragma once

#include <string>
#include <vector>

#include "app/client/impl/magic/magic_command.h"

namespace tarvo {

// The content of a JSON string for `text` (without the quotes): '"', '\' and control
// characters escaped; every other byte as it is.
std::string jsonStringContent(const std::string& text);
// `text` with control characters written as escapes ("\n" as backslash and n) and '\' doubled,
// so a text cannot start or forge a log line.
std::string escapeLogText(const std::string& text);
// The JSONP answer texts: callback + "({})" / "({ \"name\": value })".
std::string jsonpEmpty(const std::string& callback);
std::string jsonpMember(const std::string& callback, const std::string& name,
                        const std::string& valueText);
std::string jsonpQuoted(const std::string& text);
std::string jsonpArray(const std::vector<std::string>& texts);
// Stores the answer and sets "application/json"; true.
bool sendJsonpText(MagicContext& ctx, const std::string& text);
// The request's callback ("" when absent).
std::string jsonpCallback(MagicContext& ctx);

class HistoryReadJsonCommand : public MagicCommand {
 public:
  HistoryReadJsonCommand();
  bool execute(MagicContext& ctx) override;
};

class ReadUserSettingsJson : public MagicCommand {
 public:
  ReadUserSettingsJson();
  bool execute(MagicContext& ctx) override;
};

// False without an answer when the session is not logged in.
class ReadActiveUserJson : public MagicCommand {
 public:
  ReadActiveUserJson();
  bool execute(MagicContext& ctx) override;
};

class ReadHomePageJson : public MagicCommand {
 public:
  ReadHomePageJson();
  bool execute(MagicContext& ctx) override;
};

// A GET that changes a setting: "lang" (empty when absent) becomes "language.txt" and is
// published on "topicLangChanged"; "system" deletes the file.
class SetLangJsonCommand : public MagicCommand {
 public:
  static constexpr const char* kLangChangedTopic = "topicLangChanged";
  SetLangJsonCommand();
  bool execute(MagicContext& ctx) override;
};

// Acknowledges with status 0; installs nothing (skins are installed by the rendering context).
class InstallSkinJsonCommand : public MagicCommand {
 public:
  InstallSkinJsonCommand();
  bool execute(MagicContext& ctx) override;
};

// "SELF_LOG: " + the decoded "string" at the level named exactly by "level" (trace, debug, info,
// warn, error); any other level logs nothing. Control characters are escaped.
class LogJsonCommand : public MagicCommand {
 public:
  LogJsonCommand();
  bool execute(MagicContext& ctx) override;
};

}  // namespace tarvo
