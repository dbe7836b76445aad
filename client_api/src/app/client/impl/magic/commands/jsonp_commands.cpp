/*
 * Answers small script calls with JSONP text put together as plain strings, without a JSON
 * library. A command collects its value, turns it into JSON text with jsonpQuoted or jsonpArray,
 * wraps it in the callback with jsonpMember or jsonpEmpty, and stores it through sendJsonpText.
 * The language setting is kept as a file in the user data directory, and a newly stored language
 * is also published to the topic service. A command returns false when it lacks an active session
 * or a data directory it needs.
 */
#include "app/client/impl/magic/commands/jsonp_commands.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/client/impl/magic/history/magic_history.h"
#include "app/client/impl/magic/homepage.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/magic/mime_types.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "util/topic/tarvo_topic_service.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
}

}  // namespace

std::string jsonStringContent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Plain char may be signed, so a UTF-8 byte such as 0xc3 could be negative and pass the test
    // for below 0x20. As unsigned it is 195 and is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      appendEscape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Unlike jsonStringContent this leaves quotes alone, since the result is not put between quotes.
// Doubling the backslash keeps a typed backslash and n apart from an escaped line feed.
std::string escapeLogText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      appendEscape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string jsonpEmpty(const std::string& callback) { return callback + "({})"; }

// valueText goes in as it is, so it must already be JSON text, from jsonpQuoted or jsonpArray or a
// literal such as 0. With callback cb, name status and value 0 the result is cb({ "status": 0 }).
std::string jsonpMember(const std::string& callback, const std::string& name,
                        const std::string& valueText) {
  return callback + "({ \"" + name + "\": " + valueText + " })";
}

std::string jsonpQuoted(const std::string& text) { return "\"" + jsonStringContent(text) + "\""; }

std::string jsonpArray(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += jsonpQuoted(texts[i]);
  }
  return out + "]";
}

bool sendJsonpText(MagicContext& ctx, const std::string& text) {
  ctx.setResponse(text, kJsonpMimeType);
  return true;
}

std::string jsonpCallback(MagicContext& ctx) {
  std::string callback;
  ctx.variables().getIfPresent("callback", callback);
  return callback;
}

HistoryReadJsonCommand::HistoryReadJsonCommand()
    : MagicCommand("/history_read_jsonp", "Returns json object with 'hosts' array", "", true) {}

bool HistoryReadJsonCommand::execute(MagicContext& ctx) {
  std::vector<std::string> hosts;
  MagicHistory::instance()->getAll(hosts);
  return sendJsonpText(ctx, jsonpMember(jsonpCallback(ctx), "hosts", jsonpArray(hosts)));
}

ReadUserSettingsJson::ReadUserSettingsJson()
    : MagicCommand("/read_user_settings_jsonp", "Returns json object with 'hosts' array", "",
                   true) {}

bool ReadUserSettingsJson::execute(MagicContext& ctx) {
  const std::string language = CommonEnvironment::instance()->getLanguage();
  return sendJsonpText(ctx, jsonpMember(jsonpCallback(ctx), "language", jsonpQuoted(language)));
}

ReadActiveUserJson::ReadActiveUserJson()
    : MagicCommand("/read_active_user_jsonp", "Returns json object with homepage", "", true) {}

bool ReadActiveUserJson::execute(MagicContext& ctx) {
  const std::shared_ptr<SessionInterface> session = ctx.session();
  if (!session || !session->isActive()) return false;
  return sendJsonpText(ctx,
                       jsonpMember(jsonpCallback(ctx), "email", jsonpQuoted(session->getEmail())));
}

ReadHomePageJson::ReadHomePageJson()
    : MagicCommand("/read_homepage_jsonp", "Returns json object with homepage", "", true) {}

bool ReadHomePageJson::execute(MagicContext& ctx) {
  std::string homepage;
  // Without a home page the answer is still sent, with an empty string; the clear drops whatever a
  // failed read may have left.
  if (!readHomepageFile(ctx, homepage)) homepage.clear();
  return sendJsonpText(ctx, jsonpMember(jsonpCallback(ctx), "homepage", jsonpQuoted(homepage)));
}

SetLangJsonCommand::SetLangJsonCommand()
    : MagicCommand("/set_lang_jsonp", "Set language using jsonp", "", true) {}

bool SetLangJsonCommand::execute(MagicContext& ctx) {
  std::string dir;
  if (!CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName())) {
    return false;
  }
  std::string lang;
  ctx.variables().getIfPresent("lang", lang);
  const std::string file = dir + "/language.txt";
  if (lang == "system") {
    std::error_code ec;
    // The error_code overload reports failures without throwing, and a file that is not there is
    // no error, so choosing "system" twice logs nothing. This branch publishes no change.
    std::filesystem::remove(file, ec);
    if (ec) TLOG(error) << "Could not write language file: " << ec.message();
  } else {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << lang;
    // Closing first flushes the buffered text, so a write that fails only at that point is also
    // seen by the test below.
    out.close();
    if (!out) {
      TLOG(error) << "Could not write language file: " << std::generic_category().message(errno);
    } else {
      // Listeners hear of the language only once it is stored.
      TarvoTopicService::instance()->notify(kLangChangedTopic, lang);
    }
  }
  return sendJsonpText(ctx, jsonpEmpty(jsonpCallback(ctx)));
}

InstallSkinJsonCommand::InstallSkinJsonCommand()
    : MagicCommand("/install_skin", "Set language using jsonp", "", true) {
  requiredParameters_.push_back("url");
}

bool InstallSkinJsonCommand::execute(MagicContext& ctx) {
  if (!checkParameters(ctx)) return true;
  std::string dir;
  if (!CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName())) {
    return false;
  }
  return sendJsonpText(ctx, jsonpMember(jsonpCallback(ctx), "status", "0"));
}

LogJsonCommand::LogJsonCommand()
    : MagicCommand("/log_jsonp", "Send a string to tarvo log using jsonp", "", true) {
  requiredParameters_.push_back("level");
  requiredParameters_.push_back("string");
}

bool LogJsonCommand::execute(MagicContext& ctx) {
  if (!checkParameters(ctx)) return true;
  MagicVariables& vars = ctx.variables();
  // Decoding comes before escaping: an encoded line feed in the query is first decoded and then
  // written as backslash and n. In the other order it would reach the log as a real line feed.
  const std::string text = "SELF_LOG: " + escapeLogText(vars.getDecoded("string"));
  const std::string level = vars.get("level");
  if (level == "trace") {
    TLOG(trace) << text;
  } else if (level == "debug") {
    TLOG(debug) << text;
  } else if (level == "info") {
    TLOG(info) << text;
  } else if (level == "warn") {
    TLOG(warn) << text;
  } else if (level == "error") {
    TLOG(error) << text;
  }
  return sendJsonpText(ctx, jsonpEmpty(jsonpCallback(ctx)));
}

}  // namespace tarvo
