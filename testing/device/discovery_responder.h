// The fake device's answer to local-discovery requests. A request is 0x00000001, 0, 0 and the
// searched name with a zero byte; the device answers a request for "*" or for its own id
// (or any request, with `answerEveryName`) from its socket with
//   0x00800001, 0, a word of its own, its IPv4 address (0: "use my sender address"), its
//   port, its kind, its id and a zero byte, then key and zero-ended value pairs.
// Knobs change the answer: stay silent, answer twice, or answer with one of several
// malformed replies. The encoder is the double's own, independent of the library's parser.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device/fake_device.h"

namespace tarvo::testing {

class DiscoveryResponder {
 public:
  enum class Mode {
    answer,              // one reply per request
    silent,              // requests are counted, nothing is sent
    twice,               // two identical replies per request
    short_reply,         // only the first 19 bytes
    bad_header,          // first word 0x00000001 (a request's)
    id_unterminated,     // the reply ends inside the id
    value_unterminated,  // the last info value lacks its zero byte
    duplicate_key,       // the first info key appears twice
    oversized,           // padded with info pairs to 1600 bytes
  };

  struct Settings {
    std::string id = "012345678901";
    std::uint8_t kind = 1;
    std::uint32_t address = 0;  // IPv4 in host order; 0 lets the client use the sender
    std::uint16_t port = 0;     // port field; 0 means the device's own port
    // Info map in the order sent; keys 1-6 and any others, repeats allowed.
    std::vector<std::pair<std::uint8_t, std::string>> info = {{1, "4.3.0"}, {6, "1"}};
    Mode mode = Mode::answer;
    bool answerEveryName = false;
  };

  DiscoveryResponder() = default;
  explicit DiscoveryResponder(Settings settings) : settings_(std::move(settings)) {}

  // Registers the answering handler on `device` (for datagrams starting 0x00000001). The
  // responder must outlive the device's thread: stop the device first.
  void attach(FakeDevice& device);

  void setSettings(Settings settings);
  Settings settings() const;
  void setMode(Mode mode);

  // The reply the device sends for the current settings (before any mode's change), and with
  // the mode's change.
  std::vector<std::uint8_t> reply(std::uint16_t devicePort) const;
  std::vector<std::uint8_t> replyForMode(std::uint16_t devicePort) const;

  // Requests seen (also those for other names), replies sent, the last searched name.
  int requests() const { return requests_.load(); }
  int replies() const { return replies_.load(); }
  std::string lastName() const;
  std::size_t lastRequestSize() const;

 private:
  void onRequest(FakeDevice& device, const std::vector<std::uint8_t>& datagram,
                 const FakeDevice::Endpoint& sender);

  mutable std::mutex mutex_;
  Settings settings_;
  std::string lastName_;
  std::size_t lastRequestSize_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> replies_{0};
};

}  // namespace tarvo::testing
