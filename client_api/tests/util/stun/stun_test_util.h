// Shared helpers of the STUN tests: a fixture with a read configuration, the process IO service
// and loopback-only client settings, and a small waitable outcome recorder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "stun/stun_double.h"
#include "stun/turnserver_process.h"
#include "support/config_fixture.h"
#include "support/wait.h"
#include "util/stun/stun_client.h"
#include "util/stun/stun_utils.h"
#include "util/tarvo_io_service.h"

namespace tarvo::stun::test {

using ::tarvo::test::waitUntil;

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::system::error_code;

inline UdpEndpoint ep(const std::string& address, unsigned short port) {
  return UdpEndpoint(make_address(address), port);
}

inline error_code canceledCode() {
  return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}

inline error_code timedOutCode() {
  return boost::system::errc::make_error_code(boost::system::errc::timed_out);
}

// Settings that keep every lookup and datagram on this machine.
inline StunClientSettings loopbackSettings(const std::string& stunService = "3478") {
  StunClientSettings settings;
  settings.stunService = stunService;
  settings.localAddressTarget = "127.0.0.1";
  settings.localAddressPort = 3478;
  // A numeric IPv4 text asked for IPv6 fails without any name server.
  settings.nat64Host = "127.0.0.1";
  return settings;
}

// Collects calls of a completion handler and lets the test wait for them.
template <class... Args>
class Calls {
 public:
  using Entry = std::tuple<std::decay_t<Args>...>;

  auto handler() {
    return [this](Args... args) {
      std::lock_guard<std::mutex> guard(mutex_);
      entries_.emplace_back(args...);
      changed_.notify_all();
    };
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return entries_.size() >= count; });
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
  }
  Entry at(std::size_t index) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.at(index);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

using ResponseCalls = Calls<const error_code&, const StunResponse&>;
using ErrorCalls = Calls<const error_code&>;

// A configuration is read (the IO service reads its worker count), the process IO service is
// running, and new STUN clients use loopback settings. The IO service is dropped afterwards.
class StunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<tarvo::test::TestConfiguration>();
    setStunClientSettings(loopbackSettings());
  }
  void TearDown() override {
    setStunClientSettings(StunClientSettings());
    TarvoIoService::shutdownSingleton();
  }
  boost::asio::io_context& io() { return TarvoIoService::getIoService(); }

  std::unique_ptr<tarvo::test::TestConfiguration> configuration_;
};

// StunTest with a running coturn server on 127.0.0.1 and 127.0.0.2.
class TurnserverTest : public StunTest {
 protected:
  void SetUp() override {
    StunTest::SetUp();
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
  }
  void TearDown() override {
    StunTest::TearDown();
    server_.stop();
  }

  tarvo::testing::TurnserverProcess server_;
};

}  // namespace tarvo::stun::test
