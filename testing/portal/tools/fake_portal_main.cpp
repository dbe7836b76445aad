// Command-line front end of the fake portal with the desktop program's routes: serves HTTPS on
// 127.0.0.1 (a port chosen by the system) until SIGTERM or SIGINT, and signs the library's
// certificate requests with its own CA.
//   fake_portal [--user NAME:PASSWORD:DEVICEUSER:DEVICEPASSWORD]... [--ca-out FILE]
//               [--port-file FILE] [--request-log FILE] [--trickle PATH]
// --trickle PATH answers PATH 200 with a long body sent 2 bytes a second.
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "portal/brannic_routes.h"
#include "portal/fake_portal.h"

namespace {

// The handler does nothing but set this flag, because a plain store to a `volatile sig_atomic_t`
// is among the few things a signal handler may portably do. The loop in main polls it between
// sleeps of 100 ms, so a stop takes effect within about that time.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
  std::cerr << "usage: fake_portal [--user NAME:PASSWORD:DEVICEUSER:DEVICEPASSWORD]...\n"
               "                   [--ca-out FILE] [--port-file FILE] [--request-log FILE]\n"
               "                   [--trickle PATH]\n";
  return 2;
}

// Keeps empty fields: "a::b" gives "a", "" and "b", and an empty text gives one empty part. A
// value of `--user` must therefore hold exactly three colons; a password containing one yields
// five parts and is refused.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    // For the last part `end` is npos, and the huge count that results is cut by substr to what
    // remains of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  // Flushing here brings a write error out before the result is taken. A file that could not be
  // opened also ends up false, since the stream is already in a failed state.
  return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
  using tarvo::testing::BrannicPortalRoutes;
  std::vector<std::vector<std::string>> users;
  std::string caOut, portFile, requestLog;
  std::vector<std::string> trickled;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so a name standing last is a usage error whatever it is.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--user") {
      auto parts = split(value, ':');
      if (parts.size() != 4) return usage();
      users.push_back(parts);
    } else if (arg == "--ca-out") {
      caOut = value;
    } else if (arg == "--port-file") {
      portFile = value;
    } else if (arg == "--request-log") {
      requestLog = value;
    } else if (arg == "--trickle") {
      trickled.push_back(value);
    } else {
      return usage();
    }
  }
  tarvo::testing::FakePortal portal;
  BrannicPortalRoutes routes(portal);
  for (const auto& u : users)
    routes.addUser(u[0], BrannicPortalRoutes::datalogUser(u[1], u[2], u[3]));
  for (const auto& path : trickled) {
    portal.setHandler(path, [](const tarvo::testing::PortalRequest&) {
      tarvo::testing::PortalAnswer answer;
      // At 2 bytes a second these 4096 bytes last 2048 seconds, about 34 minutes.
      answer.body.assign(4096, '0');
      answer.tricklePerSecond = 2;
      return answer;
    });
  }
  if (!caOut.empty() && !writeFile(caOut, portal.caPem())) {
    std::cerr << "fake_portal: cannot write " << caOut << "\n";
    return 1;
  }
  // Written after the CA file, so a script that waits for the port file finds the certificate
  // already in place.
  if (!portFile.empty() && !writeFile(portFile, std::to_string(portal.port()) + "\n")) {
    std::cerr << "fake_portal: cannot write " << portFile << "\n";
    return 1;
  }
  std::cout << "fake_portal: listening on 127.0.0.1:" << portal.port() << std::endl;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // Index of the first request not yet handled; each pass takes only the new tail of the list.
  std::size_t logged = 0;
  std::ofstream log;
  if (!requestLog.empty()) log.open(requestLog, std::ios::app);
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto requests = portal.requests();
    for (; logged < requests.size(); ++logged)
      if (log.is_open())
        log << requests[logged].method << ' ' << requests[logged].target << std::endl;
  }
  std::cout << "fake_portal: " << portal.requests().size() << " requests" << std::endl;
  return 0;
}
