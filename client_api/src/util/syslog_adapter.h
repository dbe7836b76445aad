// Syslog over UDP: a log adapter that sends each record as one line in the classic syslog
// text form ("<pri>Mmm dd hh:mm:ss host tarvo: message"), one datagram per line.
//
// Set up at start-up from the configuration (setupSyslogAdapter) and at run time from the
// settings a base station sends (applySyslogConfig). Output runs under the log output stage's
// adapters' lock, normally on "LogThread"; each send blocks for one datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/logoutput.h"
#include "util/syslog_config.h"

namespace tarvo {

class SyslogSender {
 public:
  virtual ~SyslogSender() = default;
  // Sends the finished line.
  virtual void send(const std::ostringstream& line) = 0;
};

// Sends over a UDP socket connected once at construction; a sender that could not connect
// stays silent for its life. A send error is logged; the line is dropped.
class UdpSyslogSender : public SyslogSender {
 public:
  UdpSyslogSender(const std::string& host, std::uint16_t port);
  ~UdpSyslogSender() override;
  void send(const std::ostringstream& line) override;
  bool connected() const { return connected_; }

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
  bool connected_ = false;
};

class SyslogAdapter : public LogOutput {
 public:
  explicit SyslogAdapter(const SyslogConfig& config);
  ~SyslogAdapter() override;

  void output(LogLevel level, const LogTime& time, const std::string& timeText,
              const std::string& message) override;

  // The line for a record, without sending it.
  std::string formatLine(LogLevel level, const LogTime& time, const std::string& message) const;
  bool expired() const;
  const SyslogConfig& config() const { return config_; }

 private:
  std::optional<std::chrono::system_clock::time_point> expiry_;
  SyslogConfig config_;
  std::shared_ptr<SyslogSender> sender_;
};

// Syslog severity of a log level (fatal 1, error 3, warn 4, info 6, any other 7).
int syslogSeverity(LogLevel level);

// Installs an adapter for `syslogHost`:`syslogPort` with `syslogFacility`, or for the option
// "host[:port[:facility]]" when it is not empty. False (nothing installed) when no host is
// set, the option has more than three parts, or there is no log core.
bool setupSyslogAdapter(const std::string& option);

// Replaces the adapter set by the previous call: removes it (restoring the DEFAULT module's
// level mask saved with it), and, when `enabled`, installs one for `config` and applies its
// log setting. Always true. Calls must not overlap.
bool applySyslogConfig(const SyslogConfig& config);

}  // namespace tarvo
