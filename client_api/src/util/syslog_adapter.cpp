#include "util/syslog_adapter.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "util/util.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

// The start of this adapter's own send-failure report. Such records are never sent to syslog:
// each would fail again and report itself, nested one level deeper each time.
const char kSendFailure[] = "ERROR: Could not send syslog message [";

// The adapter installed from base-station settings and the DEFAULT mask saved with it. The
// adapter's destructor forgets itself here, so that one the log core deleted at shut-down is
// never uninstalled or deleted again.
std::mutex g_remoteMutex;
SyslogAdapter* g_remoteAdapter = nullptr;
std::uint32_t g_savedDefaultMask = 0;

std::string localHostName() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return "unknown";
  name[sizeof name - 1] = '\0';
  return name;
}

LogModuleEntry& defaultModule() {
  return logdetail::g_modules[static_cast<int>(LogModule::DEFAULT)];
}

bool logCoreExists() { return logdetail::g_core.load() != nullptr; }

long leadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

}  // namespace

// ---- UdpSyslogSender ----

struct UdpSyslogSender::Socket {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket{io};
};

UdpSyslogSender::UdpSyslogSender(const std::string& host, std::uint16_t port)
    : socket_(std::make_unique<Socket>()) {
  try {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    const ip::address address = ip::make_address(host, ec);
    if (!ec) {
      // A literal address needs no resolver (whose address-configured rule would refuse a
      // loopback server on a machine without other addresses).
      const ip::udp::endpoint endpoint(address, port);
      socket_->socket.open(endpoint.protocol());
      socket_->socket.connect(endpoint);
    } else {
      ip::udp::resolver resolver(socket_->io);
      const auto endpoints =
          resolver.resolve(host, std::to_string(port), ip::udp::resolver::address_configured);
      boost::asio::connect(socket_->socket, endpoints);
    }
    connected_ = true;
  } catch (const std::exception& e) {
    TLOG(error) << "ERROR: Could not set up syslog log adapter, no message will be sent to " << host
                << ":" << port << ": " << e.what();
  }
}

UdpSyslogSender::~UdpSyslogSender() = default;

void UdpSyslogSender::send(const std::ostringstream& line) {
  if (!connected_) return;
  const std::string text = line.str();
  boost::system::error_code ec;
  socket_->socket.send(boost::asio::buffer(text), 0, ec);
  if (ec) {
    TLOG(error) << kSendFailure << text << "] due to network error: " << ec.message();
  }
}

// ---- SyslogAdapter ----

int syslogSeverity(LogLevel level) {
  switch (level) {
    case LogLevel::fatal:
      return 1;
    case LogLevel::error:
      return 3;
    case LogLevel::warn:
      return 4;
    case LogLevel::info:
      return 6;
    default:
      return 7;
  }
}

SyslogAdapter::SyslogAdapter(const SyslogConfig& config)
    : LogOutput("syslog"),
      config_(config),
      sender_(std::make_shared<UdpSyslogSender>(config.host, config.port)) {
  if (config.expirySeconds != 0) {
    expiry_ = std::chrono::system_clock::now() + std::chrono::seconds(config.expirySeconds);
  }
}

SyslogAdapter::~SyslogAdapter() {
  std::lock_guard<std::mutex> guard(g_remoteMutex);
  if (g_remoteAdapter == this) g_remoteAdapter = nullptr;
}

bool SyslogAdapter::expired() const {
  return expiry_ && *expiry_ < std::chrono::system_clock::now();
}

std::string SyslogAdapter::formatLine(LogLevel level, const LogTime& time,
                                      const std::string& message) const {
  // Month names of the C locale, whatever locale the host program set.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::snprintf(date, sizeof date, "%s %02d %02d:%02d:%02d", kMonths[local.tm_mon % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const int priority = syslogSeverity(level) + 8 * static_cast<int>(config_.facility);
  const std::string host = config_.hostName.empty() ? localHostName() : config_.hostName;
  return "<" + std::to_string(priority) + ">" + date + " " + host + " tarvo: " + message;
}

void SyslogAdapter::output(LogLevel level, const LogTime& time, const std::string& timeText,
                           const std::string& message) {
  if (expired() || timeText.empty() || !sender_) return;
  if (message.find(kSendFailure) != std::string::npos) return;
  std::ostringstream line;
  line << formatLine(level, time, message);
  sender_->send(line);
}

// ---- set-up ----

bool setupSyslogAdapter(const std::string& option) {
  std::string host = Configuration::syslogHost();
  long port = Configuration::syslogPort();
  long facility = Configuration::syslogFacility();
  if (!option.empty()) {
    std::vector<std::string> parts;
    splitString(option, ":", parts);
    if (parts.size() > 3) {
      TLOG(error) << "Too many tokens in syslog option: '" << option << "'";
      return false;
    }
    if (parts.size() == 3) facility = leadingNumber(parts[2]);
    if (parts.size() >= 2) port = leadingNumber(parts[1]);
    if (!parts.empty()) host = parts[0];
  }
  if (host.empty()) return false;

  SyslogConfig config;
  config.host = host;
  config.port = static_cast<std::uint16_t>(port & 0xFFFF);
  config.facility = static_cast<std::uint8_t>(facility & 0xFF);
  config.expirySeconds = 0;
  config.enabled = true;
  // Without a log core the adapter is deleted again.
  return logAdoptAdapter(std::make_unique<SyslogAdapter>(config), true, __FILE__, __LINE__) !=
         nullptr;
}

bool applySyslogConfig(const SyslogConfig& config) {
  SyslogAdapter* previous = nullptr;
  std::uint32_t savedMask = 0;
  {
    std::lock_guard<std::mutex> guard(g_remoteMutex);
    std::swap(previous, g_remoteAdapter);
    savedMask = g_savedDefaultMask;
  }
  if (previous != nullptr) {
    // Uninstalled: ownership is back with us, and it goes here.
    logReleaseAdapter(previous, __FILE__, __LINE__);
    if (logCoreExists()) defaultModule().mask.store(savedMask);
  }
  if (!config.enabled) return true;

  auto adapter = std::make_unique<SyslogAdapter>(config);
  {
    std::lock_guard<std::mutex> guard(g_remoteMutex);
    g_remoteAdapter = adapter.get();
  }
  // Without a log core the adapter is deleted again (and forgets itself).
  if (logAdoptAdapter(std::move(adapter), true, __FILE__, __LINE__) == nullptr) return true;
  {
    std::lock_guard<std::mutex> guard(g_remoteMutex);
    g_savedDefaultMask = logCoreExists() ? defaultModule().mask.load() : 0;
  }
  logEnable(config.logSetting, __FILE__, __LINE__);
  return true;
}

}  // namespace tarvo
