// Command-line front end of the fake device: listens on a UDP port and answers local
// discovery until interrupted.
//   fake_device [--port N] [--bind ADDRESS] [--id ID] [--kind K] [--address A.B.C.D]
//               [--info KEY=VALUE]... [--mode answer|silent|twice|short|bad-header|...]
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/ip/address_v4.hpp>

#include "device/discovery_responder.h"
#include "device/fake_device.h"

namespace {

// The handler does nothing but set this flag, whose type may be written from a signal handler;
// main polls it.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Returns the exit status for bad arguments, so main can report and leave in one statement. A
// failed start exits with 1 instead.
int usage() {
  std::cerr << "usage: fake_device [--port N] [--bind ADDRESS] [--id ID] [--kind K]\n"
               "                   [--address A.B.C.D] [--info KEY=VALUE]... [--mode MODE]\n"
               "modes: answer silent twice short bad-header id-unterminated\n"
               "       value-unterminated duplicate-key oversized\n";
  return 2;
}

// Leaves the mode untouched and returns false when the text matches no entry.
bool parseMode(const std::string& text, tarvo::testing::DiscoveryResponder::Mode& mode) {
  using Mode = tarvo::testing::DiscoveryResponder::Mode;
  const std::pair<const char*, Mode> modes[] = {
      {"answer", Mode::answer},
      {"silent", Mode::silent},
      {"twice", Mode::twice},
      {"short", Mode::short_reply},
      {"bad-header", Mode::bad_header},
      {"id-unterminated", Mode::id_unterminated},
      {"value-unterminated", Mode::value_unterminated},
      {"duplicate-key", Mode::duplicate_key},
      {"oversized", Mode::oversized},
  };
  for (const auto& [name, value] : modes) {
    if (text == name) {
      mode = value;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  tarvo::testing::DiscoveryResponder::Settings settings;
  unsigned long port = tarvo::testing::FakeDevice::kDefaultPort;
  std::string bind = "0.0.0.0";
  // The first --info discards the entries the settings start with; later ones add to the list.
  bool infoGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes a value, so a name in last place is refused before it is even looked at.
    // The increment below consumes the value.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--port") {
      port = std::strtoul(value.c_str(), nullptr, 10);
      // Checked while the number is still wide: 65536 would become 0 in the 16-bit cast further
      // down.
      if (port > 65535) return usage();
    } else if (arg == "--bind") {
      bind = value;
    } else if (arg == "--id") {
      settings.id = value;
    } else if (arg == "--kind") {
      settings.kind = static_cast<std::uint8_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (arg == "--address") {
      boost::system::error_code error;
      // This overload reports a malformed address through the error code instead of throwing, so
      // the check follows the assignment.
      settings.address = boost::asio::ip::make_address_v4(value, error).to_uint();
      if (error) return usage();
    } else if (arg == "--info") {
      // Splits at the first equals sign, so 3=a=b gives key 3 and value a=b.
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos) return usage();
      if (!infoGiven) settings.info.clear();
      infoGiven = true;
      settings.info.emplace_back(
          static_cast<std::uint8_t>(std::strtoul(value.substr(0, eq).c_str(), nullptr, 10)),
          value.substr(eq + 1));
    } else if (arg == "--mode") {
      if (!parseMode(value, settings.mode)) return usage();
    } else {
      return usage();
    }
  }
  tarvo::testing::FakeDevice device(static_cast<std::uint16_t>(port), bind);
  tarvo::testing::DiscoveryResponder responder(settings);
  // Attached before the start, so the responder is in place when datagrams begin to arrive.
  responder.attach(device);
  if (!device.start()) {
    std::cerr << "fake_device: cannot listen on " << bind << ":" << port << ": "
              << device.lastError() << "\n";
    return 1;
  }
  // Shows the port the device reports, not the one requested. The endl flushes, so the line is out
  // before the wait begins.
  std::cout << "fake_device: listening on " << bind << ":" << device.port() << std::endl;
  // Both signals lead to the same orderly end: the loop notices the flag within about 100 ms, then
  // the device is stopped and the totals are printed.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  device.stop();
  std::cout << "fake_device: " << device.received() << " datagrams, " << responder.replies()
            << " replies" << std::endl;
  return 0;
}
