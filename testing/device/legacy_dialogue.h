// Test double of a legacy micro device's dialogue: a UDP responder on a loopback address that
// answers each request datagram (12-byte header, then the request bytes) with the request's
// header bytes 4 to 7 and, by default, the request bytes echoed back.
//
// Its behaviour can be scripted to exercise a client's edge cases: drop requests, answer late,
// answer with a wrong sequence number, send a short or empty datagram first, answer from
// another port, send the answer again later (a late duplicate), set the exception bit, or send
// a body of any size. It records every request it receives. It has its own socket and thread;
// every call is thread-safe, and the destructor stops the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace tarvo::testing {

class LegacyDialogueResponder {
 public:
  struct Behaviour {
    bool answer = true;                  // send the answer at all
    std::chrono::milliseconds delay{0};  // send what follows a request this long after it
    bool wrongSequenceFirst = false;     // first a copy of the answer with another sequence
    int shortFirst = -1;                 // first the answer cut to this many bytes (0 to 11)
    bool otherPortFirst = false;         // first a copy of the answer from another port
    bool answerFromOtherPort = false;    // the answer itself from another port
    std::chrono::milliseconds lateDuplicate{-1};    // send the answer again this long after it
    bool exception = false;                         // set the exception bit (0x40 of byte 1)
    std::optional<std::vector<std::uint8_t>> body;  // answer bytes instead of the echo
  };

  struct Request {
    std::vector<std::uint8_t> bytes;  // the whole datagram
    boost::asio::ip::udp::endpoint from;
    std::chrono::steady_clock::time_point at;
    std::uint32_t sequence() const;  // header bytes 4 to 7, little-endian (0 when short)
  };

  // Binds to `address` (a loopback address) on a free port and starts answering. Throws
  // std::runtime_error when no socket can be made.
  explicit LegacyDialogueResponder(const std::string& address = "127.0.0.1");
  ~LegacyDialogueResponder();
  LegacyDialogueResponder(const LegacyDialogueResponder&) = delete;
  LegacyDialogueResponder& operator=(const LegacyDialogueResponder&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const { return endpoint_; }
  // The port that "another port" answers come from.
  std::uint16_t otherPort() const { return otherPort_; }

  // Applies to every later request.
  void setBehaviour(const Behaviour& behaviour);
  // The next `count` requests are recorded but not answered.
  void dropRequests(int count);

  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  void clearRequests();
  // Waits until at least `count` requests have been received; false when `limit` passed.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
  // Datagrams sent so far (answers, duplicates, cut and wrong ones), and a wait for them.
  std::size_t sentCount() const;
  bool waitForSent(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> bytes;
    boost::asio::ip::udp::endpoint to;
    bool fromOtherPort;
  };

  void run();
  void handleRequest(std::vector<std::uint8_t> bytes, const boost::asio::ip::udp::endpoint& from);
  void sendDue();

  int fd_ = -1;
  int otherFd_ = -1;
  int wakeFd_ = -1;
  boost::asio::ip::udp::endpoint endpoint_;
  std::uint16_t otherPort_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Behaviour behaviour_;
  int dropCount_ = 0;
  std::vector<Request> requests_;
  std::size_t sent_ = 0;
  std::deque<Pending> pending_;  // kept in time order
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarvo::testing
