// The session, information and diagnostic pages: "/logout", "/about", "/help", "/probe" (a
// whole STUN probe on the request's thread), "/prompt_submit_report" (system facts and the
// tail of the current log file), "/logs" and "/show_log".
#pragma once

#include <cstddef>
#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace tarvo {

class LogoutCommand : public MagicCommand {
 public:
  LogoutCommand();
  bool execute(MagicContext& ctx) override;
};

class AboutCommand : public MagicCommand {
 public:
  AboutCommand();
  bool execute(MagicContext& ctx) override;
};

class HelpCommand : public MagicCommand {
 public:
  HelpCommand();
  bool execute(MagicContext& ctx) override;
};

class ProbeCommand : public MagicCommand {
 public:
  ProbeCommand();
  bool execute(MagicContext& ctx) override;
};

class PromptSubmitReportCommand : public MagicCommand {
 public:
  // The most of the log file's end the report page carries.
  static constexpr std::size_t kMaxLogBytes = 1000000;
  PromptSubmitReportCommand();
  bool execute(MagicContext& ctx) override;
};

class LogsCommand : public MagicCommand {
 public:
  LogsCommand();
  bool execute(MagicContext& ctx) override;
};

class ShowLogCommand : public MagicCommand {
 public:
  ShowLogCommand();
  bool execute(MagicContext& ctx) override;
};

// The current log file: the description of the last installed log output that has one; empty
// when none has.
std::string currentLogFilePath();
// "Active interfaces:", one line per address, an empty line, then the STUN probe's report.
std::string networkProbeReport();

}  // namespace tarvo
