#include "app/common/connection/reachability_probe.h"
#include "app/common/connection/reachability_probe_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/config_fixture.h"
#include "support/loopback_socket.h"
#include "support/wait.h"

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;
using test::bindLoopbackSocket;

// A TCP listener on 127.0.0.1 that treats each connection as `behaviour` says. Stays open
// (with its accepted connections) until destroyed.
class ProbeService {
 public:
  enum class Behaviour { send_byte, close_at_once, refuse };

  explicit ProbeService(Behaviour behaviour) : behaviour_(behaviour) {
    fd_ = bindLoopbackSocket(SOCK_STREAM, port_);
    if (fd_ < 0) return;
    if (behaviour_ == Behaviour::refuse) {
      ::close(fd_);  // nobody listens on the port any more
      fd_ = -1;
      return;
    }
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }

  ~ProbeService() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (client_ >= 0) ::close(client_);
  }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    ++accepted_;
    if (behaviour_ == Behaviour::close_at_once) {
      ::close(client);
      return;
    }
    const char byte = '!';
    (void)::send(client, &byte, 1, MSG_NOSIGNAL);
    client_ = client;
  }

  Behaviour behaviour_;
  int fd_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

std::unique_ptr<test::TestConfiguration> configure(std::uint16_t port, bool disabled = false) {
  return std::make_unique<test::TestConfiguration>(std::initializer_list<std::string>{
      "probeServicePort=" + std::to_string(port),
      std::string("disableReachabilityProbe=") + (disabled ? "1" : "0")});
}

TEST(ReachabilityProbe, Outcomes) {
  using B = ProbeService::Behaviour;
  const struct {
    const char* name;
    B behaviour;
    bool reachable;
    bool done;
    bool waitsToTheLimit;
  } cases[] = {
      {"sends one byte", B::send_byte, true, true, false},
      {"closes at once", B::close_at_once, false, false, true},
      {"refuses", B::refuse, false, true, false},
  };
  const long limitMs = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeService service(c.behaviour);
    ASSERT_NE(service.port(), 0);
    auto config = configure(service.port());
    auto probe = ReachabilityProbe::create("127.0.0.1");
    const auto started = Clock::now();
    probe->start();
    // A generous limit for the cases that end by themselves.
    EXPECT_EQ(probe->wait(c.waitsToTheLimit ? limitMs : 30000), c.reachable);
    const auto waited = Clock::now() - started;
    if (c.waitsToTheLimit) {
      EXPECT_GE(waited, std::chrono::milliseconds(limitMs));
    } else {
      EXPECT_LT(waited, std::chrono::milliseconds(30000));
    }
    EXPECT_EQ(probe->isDone(), c.done);
    EXPECT_EQ(probe->isReachable(), c.reachable);
    if (c.behaviour != B::refuse) {
      EXPECT_EQ(service.accepted(), 1);
    }
  }
}

TEST(ReachabilityProbe, DroppingTheHandleStopsForGood) {
  ProbeService service(ProbeService::Behaviour::send_byte);
  auto config = configure(service.port());
  auto probe = ReachabilityProbe::create("127.0.0.1");
  probe->start();
  ASSERT_TRUE(probe->wait(30000));
  ASSERT_TRUE(probe->isReachable());
  const std::shared_ptr<ReachabilityProbeImpl> impl = probe->impl();
  probe.reset();
  EXPECT_TRUE(impl->done());
  EXPECT_FALSE(impl->reachable());  // read the result before dropping the probe
}

TEST(ReachabilityProbe, StoppedBeforeStartNeverStarts) {
  ProbeService service(ProbeService::Behaviour::send_byte);
  auto config = configure(service.port());
  auto probe = ReachabilityProbe::create("127.0.0.1");
  probe->impl()->stop();
  probe->start();
  EXPECT_FALSE(probe->wait(30000));
  EXPECT_FALSE(probe->isReachable());
  EXPECT_EQ(service.accepted(), 0);
}

TEST(ReachabilityProbe, DisabledAnswersReachableWithoutConnecting) {
  ProbeService service(ProbeService::Behaviour::send_byte);
  auto config = configure(service.port(), true);
  auto probe = ReachabilityProbe::create("127.0.0.1");
  probe->start();
  EXPECT_TRUE(probe->isDone());
  EXPECT_TRUE(probe->isReachable());
  EXPECT_TRUE(probe->wait(0));
  EXPECT_EQ(service.accepted(), 0);
}

TEST(ReachabilityProbe, NotStartedDoesNotWait) {
  auto config = configure(1);
  auto probe = ReachabilityProbe::create("127.0.0.1");
  const auto started = Clock::now();
  EXPECT_FALSE(probe->wait(30000));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(probe->isDone());
}

TEST(ReachabilityProbe, WaitPastTheLimitReturnsAtOnce) {
  ProbeService service(ProbeService::Behaviour::close_at_once);
  auto config = configure(service.port());
  auto probe = ReachabilityProbe::create("127.0.0.1");
  probe->start();
  ASSERT_TRUE(test::waitUntil([&] { return service.accepted() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto started = Clock::now();
  EXPECT_FALSE(probe->wait(10));  // 10 ms since the start have passed already
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace tarvo
