// The settings of one syslog adapter: from the configuration, or as a base station hands them
// over in its SYSLOG_CONFIG payload.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

struct SyslogConfig {
  std::string host;          // name or address of the syslog server
  std::uint16_t port = 514;  // its UDP port
  std::string hostName;      // host field of each line; empty: this machine's host name
  std::string logSetting;    // log setting text applied with the settings ("*.debug")
  std::uint8_t facility = 16;
  std::int32_t expirySeconds = 0;  // 0: no expiry, else seconds of sending after creation
  bool enabled = true;             // false: remove the remotely set adapter only
};

}  // namespace tarvo
