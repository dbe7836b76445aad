/*
 * Sends log records through the syslog adapter to a UDP socket on loopback and checks the
 * datagrams that arrive. The SyslogLine tests build an adapter directly and call output() with a
 * fixed time, so the whole line can be compared. The SyslogSetupTest tests go through
 * setupSyslogAdapter() or applySyslogConfig() and then log with TLOG, so the record travels
 * through the log core. The adapter list and the module masks are process-wide, so that fixture
 * restarts the log core around each test and switches the remote setting off before the last
 * restart.
 */
#include "util/syslog_adapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_socket.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {
namespace {

using test::LogCapture;

// A syslog server on loopback: one datagram per line.
class UdpReceiver {
 public:
  UdpReceiver() { fd_ = test::bindLoopbackSocket(SOCK_DGRAM, port_); }
  ~UdpReceiver() { close(); }
  // Two copies would both close the same descriptor.
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  // May be called more than once: after the first call fd_ is -1 and the destructor has nothing
  // left to close. port_ keeps its value.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The next datagram, or nothing after `timeoutMs`.
  std::optional<std::string> receive(int timeoutMs = 3000) {
    // recv() alone would block for ever when nothing was sent; poll() bounds the wait. A timeout
    // (0) and an error (-1) both end as "nothing".
    pollfd poller{fd_, POLLIN, 0};
    if (::poll(&poller, 1, timeoutMs) != 1) return std::nullopt;
    // Larger than any UDP payload, so a datagram is never cut short.
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    // An empty datagram gives an empty string, which differs from the nullopt of a timeout.
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // The next datagram that contains `text`.
  std::optional<std::string> receiveWith(const std::string& text) {
    // Records of other origin may arrive first and are skipped. The search ends at the first
    // timeout, whose empty result is returned as it is, or after 200 datagrams without a match.
    for (int i = 0; i < 200; ++i) {
      std::optional<std::string> line = receive();
      if (!line || line->find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Turns calendar fields in the machine's time zone into a log time, so the expected text holds in
// any zone. tm counts years from 1900 and months from 0: 2024, 3, 4 is stored as 124, 2, 4.
LogTime localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // -1 lets mktime() find out whether summer time applies on that date; a fixed 0 could move the
  // June time by an hour.
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

std::string hostName() {
  // Zeroed and filled with one byte less than its size, so the name is terminated even if it was
  // cut.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Fields not set here keep their defaults. The tests rely on that for the facility: an info record
// comes out as 134, which is 6 + 8 x 16.
SyslogConfig configFor(std::uint16_t port) {
  SyslogConfig config;
  config.host = "127.0.0.1";
  config.port = port;
  return config;
}

// Reads the mask from the log core's own table, so a test can compare it before and after a
// setting is applied.
std::uint32_t maskOf(LogModule module) {
  return logdetail::g_modules[static_cast<int>(module)].mask.load();
}

// Counts the installed adapters by name, which shows a duplicate as 2 where a plain lookup would
// not.
int syslogAdapters() {
  std::vector<std::pair<std::string, std::string>> adapters;
  logListAdapters(adapters);
  int n = 0;
  for (const auto& adapter : adapters) n += adapter.first == "syslog" ? 1 : 0;
  return n;
}

// The leading blank belongs to the record, so a sent line has two blanks after "tarvo:".
const char kRecord[] = " {00ab} [___DEFAULT,info_] x.cpp(1): hello";

TEST(SyslogLine, ExactBytesInTheCLocaleForm) {
  UdpReceiver server;
  SyslogConfig config = configFor(server.port());
  config.hostName = "lab7";
  SyslogAdapter adapter(config);
  // The time text "t" does not show up in the line: the stamp is made from the time value. Day and
  // hour are padded with a zero, not a blank.
  adapter.output(LogLevel::info, localTime(2024, 3, 4, 9, 5, 7), "t", kRecord);
  EXPECT_EQ(server.receive().value_or("(none)"),
            std::string("<134>Mar 04 09:05:07 lab7 tarvo: ") + kRecord);
  adapter.output(LogLevel::debug, localTime(2023, 12, 31, 23, 59, 58), "t", "x");
  EXPECT_EQ(server.receive().value_or("(none)"), "<135>Dec 31 23:59:58 lab7 tarvo: x");
}

TEST(SyslogLine, PriorityIsSeverityPlusEightTimesFacility) {
  struct Case {
    LogLevel level;
    std::uint8_t facility;
    int priority;
  };
  // Severities seen here: fatal 1, error 3, warn 4, info 6, and 7 for debug, trace, forcd and all.
  // For example info with facility 23 gives 6 + 184 = 190. Facility 255 gives 7 + 2040 = 2047, so
  // the facility is not limited to a valid syslog range.
  const Case cases[] = {
      {LogLevel::warn, 16, 132},  {LogLevel::trace, 0, 7},    {LogLevel::fatal, 1, 9},
      {LogLevel::error, 16, 131}, {LogLevel::info, 23, 190},  {LogLevel::debug, 2, 23},
      {LogLevel::forcd, 0, 7},    {LogLevel::all, 255, 2047},
  };
  UdpReceiver server;
  for (const Case& c : cases) {
    SyslogConfig config = configFor(server.port());
    config.facility = c.facility;
    config.hostName = "h";
    SyslogAdapter adapter(config);
    adapter.output(c.level, localTime(2024, 1, 2, 3, 4, 5), "t", "m");
    EXPECT_EQ(server.receive().value_or("(none)"),
              "<" + std::to_string(c.priority) + ">Jan 02 03:04:05 h tarvo: m");
  }
}

TEST(SyslogLine, MachineHostNameWhenNoneIsSet) {
  UdpReceiver server;
  SyslogAdapter adapter(configFor(server.port()));
  adapter.output(LogLevel::info, localTime(2024, 6, 7, 8, 9, 10), "t", "m");
  EXPECT_EQ(server.receive().value_or("(none)"),
            "<134>Jun 07 08:09:10 " + hostName() + " tarvo: m");
}

TEST(SyslogLine, NothingIsSentWithoutTimeTextOrAfterExpiry) {
  struct Case {
    std::int32_t expirySeconds;
    std::string timeText;
    bool sent;
  };
  // An expiry of 0 means no expiry, a negative one has already passed when the adapter is made. An
  // empty time text suppresses the record even though a valid time value is given.
  const Case cases[] = {
      {0, "t", true},
      {3600, "t", true},
      {-1, "t", false},
      {0, "", false},
  };
  UdpReceiver server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expirySeconds);
    SyslogConfig config = configFor(server.port());
    config.expirySeconds = c.expirySeconds;
    SyslogAdapter adapter(config);
    EXPECT_EQ(adapter.expired(), c.expirySeconds < 0);
    adapter.output(LogLevel::info, std::chrono::system_clock::now(), c.timeText, "m");
    // A case that sends nothing always costs the full timeout, so it waits 200 ms only.
    EXPECT_EQ(server.receive(c.sent ? 3000 : 200).has_value(), c.sent);
  }
}

class SyslogSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops the adapters an earlier test left behind, so the adapter counts start at 0.
    logShutdown();
    logStartup();
  }
  void TearDown() override {
    // The capture goes first, while the log core it listens to is still running. Applying a
    // disabled configuration then makes applySyslogConfig() give up the adapter it remembers
    // between calls.
    capture_.reset();
    SyslogConfig off;
    off.enabled = false;
    applySyslogConfig(off);
    logShutdown();
    logStartup();
  }
  void capture() { capture_ = std::make_unique<LogCapture>(); }
  UdpReceiver server_;
  std::unique_ptr<LogCapture> capture_;
};

TEST_F(SyslogSetupTest, StartUpAdapterFromTheConfiguration) {
  test::TestConfiguration configuration(
      {"syslogHost=127.0.0.1", "syslogPort=" + std::to_string(server_.port()), "syslogFacility=3"});
  // With an empty option text, host, port and facility all come from the configuration.
  ASSERT_TRUE(setupSyslogAdapter(""));
  EXPECT_EQ(syslogAdapters(), 1);
  TLOG(warn) << "hello syslog";
  const std::optional<std::string> line = server_.receiveWith("hello syslog");
  ASSERT_TRUE(line.has_value());
  // warn (4) + 8 x 3, the record's header after "tarvo: " and its own leading blank.
  EXPECT_EQ(line->rfind("<28>", 0), 0u) << *line;
  EXPECT_NE(line->find(" " + hostName() + " tarvo:  {"), std::string::npos) << *line;
  // The message is 12 characters long and must be the very end of the datagram: no line end is
  // appended.
  EXPECT_EQ(line->substr(line->size() - 12), "hello syslog");
}

TEST_F(SyslogSetupTest, OptionTextOverridesTheConfiguration) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string option;
    int priority;  // of a warn record
  };
  // The first option gives 4 + 184 = 188, the second falls back to the configured facility and
  // gives 4 + 40 = 44.
  const Case cases[] = {
      {"127.0.0.1:" + port + ":23", 4 + 8 * 23},
      // The empty piece is dropped: the second piece is the port, the facility configured.
      {"127.0.0.1::" + port, 4 + 8 * 5},
  };
  // The configured host and port lead elsewhere, so a line on the loopback socket proves that the
  // option text won.
  test::TestConfiguration configuration(
      {"syslogHost=192.0.2.1", "syslogPort=9", "syslogFacility=5"});
  capture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(setupSyslogAdapter(c.option));
    // The option is part of the marker, so a late line of the previous case cannot match.
    const std::string marker = "option " + c.option;
    TLOG(warn) << marker;
    const std::optional<std::string> line = server_.receiveWith(marker);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind("<" + std::to_string(c.priority) + ">", 0), 0u) << *line;
    // Each set-up adds one more adapter; drop them between cases.
    capture_.reset();
    logShutdown();
    logStartup();
    capture();
  }
}

TEST_F(SyslogSetupTest, RefusedOptionsAndMissingHost) {
  test::TestConfiguration configuration;  // no syslogHost
  capture();
  EXPECT_FALSE(setupSyslogAdapter(""));
  // Host, port and facility are the most an option may hold; a fourth piece refuses it as a whole.
  EXPECT_FALSE(setupSyslogAdapter("a:1:2:3"));
  EXPECT_EQ(capture_->count("Too many tokens in syslog option: 'a:1:2:3'"), 1);
  EXPECT_FALSE(setupSyslogAdapter(":::"));  // no pieces: no host
  EXPECT_EQ(syslogAdapters(), 0);
}

TEST_F(SyslogSetupTest, UnreachableServerIsReportedAndTheAdapterStaysSilent) {
  test::TestConfiguration configuration;
  capture();
  // Without the broadcast option the kernel refuses to connect to the broadcast address.
  ASSERT_TRUE(setupSyslogAdapter("255.255.255.255"));
  // The option names no port, and 514 is used.
  EXPECT_EQ(capture_->count("ERROR: Could not set up syslog log adapter, no message will be sent "
                            "to 255.255.255.255:514: "),
            1);
  // A failed connection is no failed set-up: the call returns true and the adapter is installed.
  // Logging through it must then do no harm.
  EXPECT_EQ(syslogAdapters(), 1);
  TLOG(error) << "goes nowhere";
}

TEST_F(SyslogSetupTest, RemoteSettingsReplaceTheirPredecessorAndRestoreTheDefaultMask) {
  test::TestConfiguration configuration;
  // Both masks are noted before the setting is applied; "*.debug" changes the mask of every module
  // checked here.
  const std::uint32_t defaultMask = maskOf(LogModule::DEFAULT);
  const std::uint32_t streamMask = maskOf(LogModule::STREAM);
  SyslogConfig config = configFor(server_.port());
  config.logSetting = "*.debug";
  config.hostName = "remote";
  EXPECT_TRUE(applySyslogConfig(config));
  // Applying the same settings again replaces the adapter. A second one would send each record
  // twice.
  EXPECT_TRUE(applySyslogConfig(config));
  EXPECT_EQ(syslogAdapters(), 1);
  EXPECT_NE(maskOf(LogModule::DEFAULT), defaultMask);
  EXPECT_NE(maskOf(LogModule::STREAM), streamMask);
  TLOG(debug) << "remote debug line";
  const std::optional<std::string> line = server_.receiveWith("remote debug line");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(" remote tarvo: "), std::string::npos);

  SyslogConfig off;
  off.enabled = false;
  EXPECT_TRUE(applySyslogConfig(off));
  EXPECT_EQ(syslogAdapters(), 0);
  EXPECT_EQ(maskOf(LogModule::DEFAULT), defaultMask);
  EXPECT_NE(maskOf(LogModule::STREAM), streamMask);  // only DEFAULT is restored
}

TEST_F(SyslogSetupTest, EmptyLogSettingStillInstallsTheAdapter) {
  test::TestConfiguration configuration;
  capture();
  const std::uint32_t defaultMask = maskOf(LogModule::DEFAULT);
  // configFor() leaves the log setting empty. That is reported as invalid and leaves the masks
  // alone, but the call still succeeds.
  EXPECT_TRUE(applySyslogConfig(configFor(server_.port())));
  EXPECT_EQ(syslogAdapters(), 1);
  EXPECT_EQ(capture_->count("Log enable parameter invalid: "), 1);
  EXPECT_EQ(maskOf(LogModule::DEFAULT), defaultMask);
}

TEST_F(SyslogSetupTest, AdapterDeletedWithTheLogCoreIsNotRemovedAgain) {
  test::TestConfiguration configuration;
  EXPECT_TRUE(applySyslogConfig(configFor(server_.port())));
  logShutdown();  // deletes the remotely set adapter with the others
  logStartup();
  // The adapter remembered from the first call is already deleted here. Removing it again would
  // touch freed memory, so this call has to notice that it is gone and install a new one.
  EXPECT_TRUE(applySyslogConfig(configFor(server_.port())));
  EXPECT_EQ(syslogAdapters(), 1);
  SyslogConfig off;
  off.enabled = false;
  EXPECT_TRUE(applySyslogConfig(off));
  EXPECT_EQ(syslogAdapters(), 0);
}

TEST_F(SyslogSetupTest, SendFailuresAreLoggedButNeverFedBack) {
  test::TestConfiguration configuration;
  const std::uint16_t closedPort = server_.port();
  // With the port closed, the kernel answers a datagram with a refusal, which a connected UDP
  // socket reports on a later call. The first send can therefore succeed.
  server_.close();
  capture();
  SyslogConfig config = configFor(closedPort);
  config.logSetting = "*.info";
  ASSERT_TRUE(applySyslogConfig(config));
  for (int i = 0; i < 6; ++i) {
    TLOG(warn) << "record " << i;
    // The refusal comes back asynchronously; give it time to arrive before the next send.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string marker = "ERROR: Could not send syslog message [";
  int reports = 0;
  for (const std::string& message : capture_->messages()) {
    const std::size_t first = message.find(marker);
    if (first == std::string::npos) continue;
    ++reports;
    // A second marker in one message would mean that a failure report had itself been sent to
    // syslog and failed there, which could go on without end.
    EXPECT_EQ(message.find(marker, first + 1), std::string::npos) << message;  // never nested
    EXPECT_NE(message.find("] due to network error: "), std::string::npos) << message;
  }
  // The number of failed sends depends on timing, so it is only bounded: at least one, and at most
  // one for each of the six records.
  EXPECT_GE(reports, 1);
  EXPECT_LE(reports, 6);
}

}  // namespace
}  // namespace tarvo
