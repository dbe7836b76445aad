/*
 * Builds discovery replies byte by byte, high byte first, from settings that a test may change
 * while the device runs. The attached handler runs on the device's thread: it records the request,
 * takes a copy of the settings, decides whether to answer, then has a well-formed reply built and
 * altered as the mode asks. One mutex guards the settings and the record of the last request, and
 * it is released before anything is sent.
 */
#include "device/discovery_responder.h"

#include <algorithm>

namespace tarvo::testing {

namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putText(std::vector<std::uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

}  // namespace

void DiscoveryResponder::attach(FakeDevice& device) {
  device.addHandler({0, 0, 0, 1},
                    [this](FakeDevice& d, const std::vector<std::uint8_t>& datagram,
                           const FakeDevice::Endpoint& sender) { onRequest(d, datagram, sender); });
}

void DiscoveryResponder::setSettings(Settings settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = std::move(settings);
}

// Returns a copy so that callers can work without the lock. The mutex is not recursive, so code
// that already holds it must not call this.
DiscoveryResponder::Settings DiscoveryResponder::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

void DiscoveryResponder::setMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.mode = mode;
}

std::string DiscoveryResponder::lastName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastName_;
}

std::size_t DiscoveryResponder::lastRequestSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastRequestSize_;
}

std::vector<std::uint8_t> DiscoveryResponder::reply(std::uint16_t devicePort) const {
  const Settings s = settings();
  std::vector<std::uint8_t> out;
  put32(out, 0x00800001);
  put32(out, 0);
  put32(out, 0x5a5a5a5a);  // not looked at by the client
  put32(out, s.address);
  const std::uint16_t port = s.port != 0 ? s.port : devicePort;
  // High byte first: port 5570 (0x15C2) goes out as 0x15, 0xC2.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  out.push_back(s.kind);
  putText(out, s.id);
  for (const auto& [key, value] : s.info) {
    out.push_back(key);
    putText(out, value);
  }
  return out;
}

std::vector<std::uint8_t> DiscoveryResponder::replyForMode(std::uint16_t devicePort) const {
  const Settings s = settings();
  std::vector<std::uint8_t> out = reply(devicePort);
  switch (s.mode) {
    case Mode::short_reply:
      // Four 32-bit words, the port and the kind make 16 + 2 + 1 = 19 bytes, so the cut falls just
      // before the id.
      out.resize(19);
      break;
    case Mode::bad_header:
      out[1] = 0;  // 0x00000001
      break;
    case Mode::id_unterminated:
      // Keeps the id's text but cuts its zero byte and all info pairs.
      out.resize(19 + s.id.size());
      break;
    case Mode::value_unterminated:
      out.push_back(9);
      out.push_back('x');
      break;
    case Mode::duplicate_key: {
      const std::uint8_t key = s.info.empty() ? 1 : s.info.front().first;
      out.push_back(key);
      putText(out, "again");
      break;
    }
    case Mode::oversized:
      // Each round adds 5 bytes, so the size can pass 1600: the default settings give 42 bytes,
      // and 312 rounds bring that to 1602.
      while (out.size() < 1600) {
        out.push_back(static_cast<std::uint8_t>(100 + out.size() % 100));
        putText(out, "pad");
      }
      break;
    default:
      break;
  }
  return out;
}

void DiscoveryResponder::onRequest(FakeDevice& device, const std::vector<std::uint8_t>& datagram,
                                   const FakeDevice::Endpoint& sender) {
  ++requests_;
  std::string name;
  if (datagram.size() > 12) {
    // The name follows three 32-bit words. Without a zero byte it runs to the datagram's end; a
    // datagram of 12 bytes or fewer leaves it empty.
    const auto end = std::find(datagram.begin() + 12, datagram.end(), 0);
    name.assign(datagram.begin() + 12, end);
  }
  const Settings s = settings();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastName_ = name;
    lastRequestSize_ = datagram.size();
  }
  if (s.mode == Mode::silent) return;
  if (!s.answerEveryName && name != "*" && name != s.id) return;
  const std::vector<std::uint8_t> bytes = replyForMode(device.port());
  const int copies = s.mode == Mode::twice ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    if (device.sendTo(sender, bytes)) ++replies_;
  }
}

}  // namespace tarvo::testing
