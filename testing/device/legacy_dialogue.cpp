/*
 * Runs a scripted UDP answerer on one worker thread that polls a socket and a wake descriptor. A
 * received datagram is recorded, turned into zero or more timed packets according to the current
 * script, and queued in time order. The worker then sends whatever is due and sleeps until the
 * next packet's time. Test threads change the script and read the counters under the same mutex,
 * and the worker wakes their waits through the condition variable.
 */
#include "device/legacy_dialogue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarvo::testing {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::udp;

constexpr std::size_t kHeader = 12;

// Port 0 in `where` lets the system choose a port, so the real address is read back with
// getsockname. On failure it returns -1, leaves `bound` untouched and keeps no descriptor open.
int bindUdp(const udp::endpoint& where, udp::endpoint& bound) {
  const int fd =
      ::socket(where.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, where.data(), static_cast<socklen_t>(where.size())) != 0) {
    ::close(fd);
    return -1;
  }
  udp::endpoint local;
  socklen_t length = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &length) != 0) {
    ::close(fd);
    return -1;
  }
  local.resize(length);
  bound = local;
  return fd;
}

}  // namespace

std::uint32_t LegacyDialogueResponder::Request::sequence() const {
  if (bytes.size() < 8) return 0;
  // Each byte is widened first, because it would otherwise be promoted to a signed int, where 0x80
  // or more shifted by 24 does not fit. Bytes 2C 01 00 00 give 0x12C, or 300.
  return static_cast<std::uint32_t>(bytes[4]) | (static_cast<std::uint32_t>(bytes[5]) << 8) |
         (static_cast<std::uint32_t>(bytes[6]) << 16) |
         (static_cast<std::uint32_t>(bytes[7]) << 24);
}

LegacyDialogueResponder::LegacyDialogueResponder(const std::string& address) {
  const udp::endpoint where(boost::asio::ip::make_address(address), 0);
  fd_ = bindUdp(where, endpoint_);
  udp::endpoint other;
  otherFd_ = bindUdp(where, other);
  otherPort_ = other.port();
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The destructor does not run when a constructor throws, so descriptors that did open are closed
  // here. The thread starts only once all three are valid.
  if (fd_ < 0 || otherFd_ < 0 || wakeFd_ < 0) {
    for (int fd : {fd_, otherFd_, wakeFd_}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("legacy dialogue responder: no socket");
  }
  thread_ = std::thread([this] { run(); });
}

LegacyDialogueResponder::~LegacyDialogueResponder() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set before the wake-up write, so the worker finds the flag at the top of its loop once poll
    // returns.
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof(one));
  // The join comes before the closes so that the worker cannot use a closed descriptor. Packets
  // still queued are dropped unsent.
  thread_.join();
  ::close(fd_);
  ::close(otherFd_);
  ::close(wakeFd_);
}

// Packets already queued keep the behaviour they were built with.
void LegacyDialogueResponder::setBehaviour(const Behaviour& behaviour) {
  std::lock_guard<std::mutex> guard(mutex_);
  behaviour_ = behaviour;
}

// Replaces what is left of an earlier count instead of adding to it.
void LegacyDialogueResponder::dropRequests(int count) {
  std::lock_guard<std::mutex> guard(mutex_);
  dropCount_ = count;
}

std::vector<LegacyDialogueResponder::Request> LegacyDialogueResponder::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

std::size_t LegacyDialogueResponder::requestCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_.size();
}

void LegacyDialogueResponder::clearRequests() {
  std::lock_guard<std::mutex> guard(mutex_);
  requests_.clear();
}

// Counts from the last clearRequests, and returns at once if enough requests are already recorded.
bool LegacyDialogueResponder::waitForRequests(std::size_t count,
                                              std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, limit, [&] { return requests_.size() >= count; });
}

std::size_t LegacyDialogueResponder::sentCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sent_;
}

bool LegacyDialogueResponder::waitForSent(std::size_t count,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, limit, [&] { return sent_ >= count; });
}

void LegacyDialogueResponder::run() {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) return;
      if (!pending_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            pending_.front().at - Clock::now());
        // The cast cuts off part milliseconds, so one is added: with 2.7 ms left, poll waits 3 ms
        // instead of waking early and spinning. An overdue packet gives 0, and an empty queue
        // leaves -1, which waits without limit.
        timeoutMs = static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
      }
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      udp::endpoint from;
      socklen_t length = static_cast<socklen_t>(from.capacity());
      const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, from.data(), &length);
      if (got >= 0) {
        from.resize(length);
        handleRequest(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got), from);
      }
    }
    sendDue();
  }
}

void LegacyDialogueResponder::handleRequest(std::vector<std::uint8_t> bytes,
                                            const udp::endpoint& from) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Clock::time_point now = Clock::now();
  // Recorded before the drop and length checks, so dropped and too short datagrams still count for
  // waitForRequests.
  requests_.push_back(Request{bytes, from, now});
  changed_.notify_all();
  if (dropCount_ > 0) {
    --dropCount_;
    return;
  }
  const Behaviour& b = behaviour_;
  if (bytes.size() < kHeader) return;

  std::vector<std::uint8_t> answer(bytes.begin(), bytes.begin() + kHeader);
  answer[0] = answer[1] = answer[2] = answer[3] = 0;
  if (b.exception) answer[1] |= 0x40;
  if (b.body) {
    answer.insert(answer.end(), b.body->begin(), b.body->end());
  } else {
    answer.insert(answer.end(), bytes.begin() + kHeader, bytes.end());
  }

  const Clock::time_point at = now + b.delay;
  std::vector<Pending> out;
  if (b.shortFirst >= 0) {
    // Capped at 11 so that the cut packet never holds a whole header: 20 becomes 11, and 0 gives
    // an empty datagram.
    const std::size_t cut =
        std::min<std::size_t>(static_cast<std::size_t>(b.shortFirst), kHeader - 1);
    out.push_back(
        Pending{at, std::vector<std::uint8_t>(answer.begin(), answer.begin() + cut), from, false});
  }
  if (b.wrongSequenceFirst) {
    std::vector<std::uint8_t> wrong = answer;
    // Adding 100 modulo 256 always changes the byte: 200 becomes 44.
    wrong[4] = static_cast<std::uint8_t>(wrong[4] + 100);
    out.push_back(Pending{at, wrong, from, false});
  }
  if (b.otherPortFirst) out.push_back(Pending{at, answer, from, true});
  if (b.answer) {
    out.push_back(Pending{at, answer, from, b.answerFromOtherPort});
    if (b.lateDuplicate.count() >= 0) {
      out.push_back(Pending{at + b.lateDuplicate, answer, from, b.answerFromOtherPort});
    }
  }
  for (Pending& p : out) {
    // upper_bound places a packet after those with the same time, so the misleading packets built
    // above leave before the real answer even with no delay between them.
    auto place = std::upper_bound(pending_.begin(), pending_.end(), p.at,
                                  [](Clock::time_point t, const Pending& q) { return t < q.at; });
    pending_.insert(place, std::move(p));
  }
}

void LegacyDialogueResponder::sendDue() {
  for (;;) {
    // The packet is moved out under the lock and sent without it, so callers are not held up by
    // the socket.
    Pending next;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (pending_.empty() || pending_.front().at > Clock::now()) return;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    ::sendto(next.fromOtherPort ? otherFd_ : fd_, next.bytes.data(), next.bytes.size(), 0,
             next.to.data(), static_cast<socklen_t>(next.to.size()));
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++sent_;
    }
    changed_.notify_all();
  }
}

}  // namespace tarvo::testing
