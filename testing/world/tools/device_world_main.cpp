// Command-line front end of the device world: starts the base station, the gateways, the STUN
// double and the device on loopback in a process of its own, so that a test can drive the
// shared library against them without a second copy of the library in its own process.
//
//   device_world [--path direct|tcp|websocket|lan] [--address ADDR] [--responder echo|rpc]
//                [--interface FILE] [--answer NAME=JSON]... [--exception NAME=CODE[:LENGTH]]...
//                [--silence NAME]... [--data-dir DIR --password PW] [--guest-profile DIR]
//                [--lan-host ID]
//                [--sp-id NAME] [--kind logger --profile FILE [--request-log FILE]
//                 [--ping-number N] [--fault short|error|silence|delay:MS]
//                 [--firmware-images DIR] [--restart-seconds S] [--crc-results N[,N...]]
//                 [--new-versions HP,NP,HBDE]]
//                [--streams echo|sink|greeting|greeting-close|close-first|tunnel]
//
// Prints "key=value" lines on standard output, then "ready":
//   spId=...            the host a client names for the remote paths
//   baseStationPorts=P[,P...], handshakePort=P, stun=ADDR:P, tcpGateway=ADDR:P,
//   websocketGateway=URL, and on the LAN path discoveryPort=P, localConnect=ADDR:P
//   lanHost=...         the host of the LAN path (--path lan)
//   pskId=HEX, psk=HEX  the pre-shared key of the LAN path
//   email=...           the client profile's id (with --data-dir)
//   config=KEY=VALUE    lines for the client's "tarvo_config.ini"
// and runs until its standard input closes (or SIGTERM/SIGINT). Then it prints one
// "request=HEX" line per device request the RPC responder received, and "end".
//
// --path: direct (UDP after rendezvous), tcp (the device drops UDP: TCP relay), websocket (the
// device drops UDP, the TCP gateway refuses: web-socket relay), lan (the base station is
// silent; the device answers discovery and the pre-shared-key connect, then requests).
// --responder: rpc (default with --interface: answers from the document, see
// device/rpc_responder.h) or echo (the request's bytes).
// --data-dir writes the world's client profile (under --password) and its root there.
// --guest-profile DIR writes a "guest" profile (no password) issued by the world's root and that
// root there, as an installation brings its guest profile.
// --sp-id: the name the client gives the device (resolved to the base station, and the name of
// its certificate); default the address.
// --kind logger: the simulated datalogger of the desktop program's demo (device/logger_device.h)
// answers the requests of --interface, with the setpoint defaults of --profile's section
// SetpointDefaults; every request is logged to --request-log ("seconds name body").
// The logger's firmware role (device/logger_model.h): --firmware-images keeps every received
// image as DIR/file<id>.bin; --restart-seconds how long pings are refused after a restart
// (default 1); --crc-results the first readings of the CRC result; --new-versions the versions
// after a restart.
// Its streams (unless --streams is given) send the flash and eeprom bytes of its bulk reads
// (device/logger_memory.h); --memory-fault refuse|close-halfway|stall, --flash-count
// CURRENT,AVAILABLE and --error-log DATE:TIME,... (decimal words) set up that memory.
// With --kind logger, lines on standard input set the logger's knobs: "refuse-write OBJ ADDR
// error|silence|status:N", "silence-reads MS", "memory-fault NAME|none" and "refuse-firmware
// ID" (0: none); each is answered "ok LINE" or "unknown LINE".
// --streams: how the device's streams behave on every path (default echo; tunnel: the
// device's tunnel side, which connects to the loopback host and port each stream's opening
// line names); see streaming/stream_peer.h.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comm/streaming/streamc.h"
#include "crypto/certificate.h"
#include "device/discovery_responder.h"
#include "device/local_connect_responder.h"
#include "device/logger_device.h"
#include "device/logger_model.h"
#include "device/rpc_responder.h"
#include "streaming/stream_peer.h"
#include "throwaway_configuration.h"
#include "util/tarvo_io_service.h"
#include "world/device_world.h"
#include "world/stored_identity.h"

namespace {

using tarvo::testing::DeviceWorld;
using tarvo::testing::DeviceWorldOptions;
using tarvo::testing::PeerBit;
using tarvo::testing::RpcResponder;

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage(const std::string& why) {
  std::cerr
      << "device_world: " << why << "\n"
      << "usage: device_world [--path direct|tcp|websocket|lan] [--address ADDR]\n"
         "                    [--responder echo|rpc] [--interface FILE]\n"
         "                    [--answer NAME=JSON]... [--exception NAME=CODE[:LENGTH]]...\n"
         "                    [--silence NAME]... [--data-dir DIR --password PW]\n"
         "                    [--guest-profile DIR]\n"
         "                    [--lan-host ID]\n"
         "                    [--streams echo|sink|greeting|greeting-close|close-first|tunnel]\n";
  return 2;
}

struct Options {
  std::string path = "direct";
  std::string address = "127.0.0.1";
  std::string responder;  // empty: rpc with an interface, else echo
  std::string interfaceFile;
  std::vector<std::pair<std::string, std::string>> answers;
  std::vector<std::pair<std::string, std::string>> exceptions;
  std::vector<std::string> silences;
  std::string dataDir;
  std::string password;
  std::string guestDir;
  std::string lanHost = "012345678901";
  std::string spId;
  std::string kind;  // empty or "logger"
  std::string profile;
  std::string requestLog;
  std::string pingNumber;
  std::string fault;
  std::string streams = "echo";
  std::string firmwareImages;
  std::string restartSeconds;
  std::string crcResults;
  std::string newVersions;
  std::string memoryFault, flashCount, errorLog;
};

const std::map<std::string, tarvo::testing::PeerBehaviour>& streamBehaviours() {
  using tarvo::testing::PeerBehaviour;
  static const std::map<std::string, PeerBehaviour> names = {
      {"echo", PeerBehaviour::Echo},
      {"sink", PeerBehaviour::Sink},
      {"greeting", PeerBehaviour::Greeting},
      {"greeting-close", PeerBehaviour::GreetingThenClose},
      {"close-first", PeerBehaviour::CloseFirst},
      {"tunnel", PeerBehaviour::Tunnel},
  };
  return names;
}

// Each option takes one value; the table makes a new one a line.
bool parse(int argc, char** argv, Options& o, std::string& why) {
  const std::map<std::string, std::function<void(const std::string&)>> table = {
      {"--path", [&](const std::string& v) { o.path = v; }},
      {"--address", [&](const std::string& v) { o.address = v; }},
      {"--responder", [&](const std::string& v) { o.responder = v; }},
      {"--interface", [&](const std::string& v) { o.interfaceFile = v; }},
      {"--data-dir", [&](const std::string& v) { o.dataDir = v; }},
      {"--password", [&](const std::string& v) { o.password = v; }},
      {"--guest-profile", [&](const std::string& v) { o.guestDir = v; }},
      {"--lan-host", [&](const std::string& v) { o.lanHost = v; }},
      {"--sp-id", [&](const std::string& v) { o.spId = v; }},
      {"--kind", [&](const std::string& v) { o.kind = v; }},
      {"--profile", [&](const std::string& v) { o.profile = v; }},
      {"--request-log", [&](const std::string& v) { o.requestLog = v; }},
      {"--ping-number", [&](const std::string& v) { o.pingNumber = v; }},
      {"--fault", [&](const std::string& v) { o.fault = v; }},
      {"--streams", [&](const std::string& v) { o.streams = v; }},
      {"--firmware-images", [&](const std::string& v) { o.firmwareImages = v; }},
      {"--restart-seconds", [&](const std::string& v) { o.restartSeconds = v; }},
      {"--crc-results", [&](const std::string& v) { o.crcResults = v; }},
      {"--new-versions", [&](const std::string& v) { o.newVersions = v; }},
      {"--memory-fault", [&](const std::string& v) { o.memoryFault = v; }},
      {"--flash-count", [&](const std::string& v) { o.flashCount = v; }},
      {"--error-log", [&](const std::string& v) { o.errorLog = v; }},
      {"--silence", [&](const std::string& v) { o.silences.push_back(v); }},
      {"--answer",
       [&](const std::string& v) {
         const std::size_t eq = v.find('=');
         o.answers.emplace_back(v.substr(0, eq), eq == std::string::npos ? "" : v.substr(eq + 1));
       }},
      {"--exception",
       [&](const std::string& v) {
         const std::size_t eq = v.find('=');
         o.exceptions.emplace_back(v.substr(0, eq),
                                   eq == std::string::npos ? "" : v.substr(eq + 1));
       }},
  };
  for (int i = 1; i < argc; ++i) {
    const auto found = table.find(argv[i]);
    if (found == table.end()) {
      why = std::string("unknown option ") + argv[i];
      return false;
    }
    if (i + 1 >= argc) {
      why = std::string("no value for ") + argv[i];
      return false;
    }
    found->second(argv[++i]);
  }
  if (o.path != "direct" && o.path != "tcp" && o.path != "websocket" && o.path != "lan") {
    why = "unknown path " + o.path;
    return false;
  }
  if (streamBehaviours().count(o.streams) == 0) {
    why = "unknown stream behaviour " + o.streams;
    return false;
  }
  if (o.responder.empty()) o.responder = o.interfaceFile.empty() ? "echo" : "rpc";
  if (o.responder != "echo" && o.responder != "rpc") {
    why = "unknown responder " + o.responder;
    return false;
  }
  if (o.responder == "rpc" && o.interfaceFile.empty()) {
    why = "the rpc responder needs --interface";
    return false;
  }
  if (!o.kind.empty() && o.kind != "logger") {
    why = "unknown kind " + o.kind;
    return false;
  }
  if (o.kind == "logger" && (o.interfaceFile.empty() || o.profile.empty())) {
    why = "the logger needs --interface and --profile";
    return false;
  }
  return true;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

tarvo::testing::LoggerModel::Identity loggerIdentity(const Options& o) {
  tarvo::testing::LoggerModel::Identity identity;
  if (!o.pingNumber.empty())
    identity.pingNumber =
        static_cast<std::uint32_t>(std::strtoul(o.pingNumber.c_str(), nullptr, 10));
  return identity;
}

bool applyFault(const std::string& fault, tarvo::testing::LoggerModel& logger) {
  using Fault = tarvo::testing::LoggerModel::Fault;
  if (fault.empty()) return true;
  if (fault == "short")
    logger.setFault(Fault::shortReply);
  else if (fault == "error")
    logger.setFault(Fault::error);
  else if (fault == "silence")
    logger.setFault(Fault::silence);
  else if (fault.rfind("delay:", 0) == 0)
    logger.setFault(Fault::delay, std::chrono::milliseconds(std::atoi(fault.c_str() + 6)));
  else
    return false;
  return true;
}

std::vector<int> numbers(const std::string& list) {
  std::vector<int> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

tarvo::testing::LoggerModel::Firmware firmwareScript(const Options& o) {
  tarvo::testing::LoggerModel::Firmware firmware;
  firmware.imageDir = o.firmwareImages;
  if (!o.restartSeconds.empty()) firmware.restartSeconds = std::atof(o.restartSeconds.c_str());
  firmware.crcResults = numbers(o.crcResults);
  const std::vector<int> versions = numbers(o.newVersions);
  if (versions.size() > 0) firmware.newVersionHP = static_cast<std::uint16_t>(versions[0]);
  if (versions.size() > 1) firmware.newVersionNP = static_cast<std::uint16_t>(versions[1]);
  if (versions.size() > 2) firmware.newVersionHBDE = static_cast<std::uint16_t>(versions[2]);
  return firmware;
}

// --memory-fault refuse|close-halfway|stall; --flash-count CURRENT,AVAILABLE; --error-log
// DATE:TIME,... (decimal words).
bool applyMemoryOptions(const Options& o, tarvo::testing::LoggerMemory& memory) {
  using Fault = tarvo::testing::LoggerMemory::StreamFault;
  if (o.memoryFault == "refuse")
    memory.setFault(Fault::refuse);
  else if (o.memoryFault == "close-halfway")
    memory.setFault(Fault::closeHalfway);
  else if (o.memoryFault == "stall")
    memory.setFault(Fault::stall);
  else if (!o.memoryFault.empty())
    return false;
  if (!o.flashCount.empty()) {
    int current = 0, available = 0;
    if (std::sscanf(o.flashCount.c_str(), "%d,%d", &current, &available) != 2) return false;
    memory.setCounters(current, available);
  }
  if (!o.errorLog.empty()) {
    std::vector<tarvo::testing::LoggerMemory::ErrorEntry> entries;
    std::istringstream in(o.errorLog);
    std::string item;
    while (std::getline(in, item, ',')) {
      unsigned date = 0, time = 0;
      if (std::sscanf(item.c_str(), "%u:%u", &date, &time) != 2) return false;
      entries.push_back({static_cast<std::uint16_t>(date), static_cast<std::uint16_t>(time)});
    }
    memory.setErrorLog(entries);
  }
  return true;
}

// "refuse-write OBJ ADDR error|silence|status:N": setpoint writes to that register are refused;
// "silence-reads MS": reads go unanswered for MS milliseconds; "memory-fault NAME|none": the
// memory's stream fault as --memory-fault sets it; "refuse-firmware ID": the logger refuses that
// firmware file. False for anything else.
bool loggerCommand(const std::string& line, tarvo::testing::LoggerModel& logger) {
  using Refusal = tarvo::testing::LoggerModel::WriteRefusal;
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "memory-fault") {  // NAME as --memory-fault, or "none"
    Options knob;
    if (!(in >> knob.memoryFault)) return false;
    if (knob.memoryFault != "none") return applyMemoryOptions(knob, *logger.memory());
    logger.memory()->setFault(tarvo::testing::LoggerMemory::StreamFault::none);
    return true;
  }
  if (command == "refuse-firmware") {  // file ID refused (prepare and RPC start), 0: none
    int id = -1;
    if (!(in >> id) || id < 0) return false;
    logger.refuseFirmware(id);
    return true;
  }
  if (command == "silence-reads") {
    long ms = -1;
    if (!(in >> ms) || ms < 0) return false;
    logger.silenceReads(std::chrono::milliseconds(ms));
    return true;
  }
  if (command != "refuse-write") return false;
  int obj = 0, address = 0;
  std::string how;
  if (!(in >> obj >> address >> how)) return false;
  if (how == "error")
    logger.refuseWrite(obj, address, Refusal::errorReply);
  else if (how == "silence")
    logger.refuseWrite(obj, address, Refusal::silence);
  else if (how.rfind("status:", 0) == 0)
    logger.refuseWrite(obj, address, Refusal::status, std::atoi(how.c_str() + 7));
  else
    return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string why;
  if (!parse(argc, argv, o, why)) return usage(why);
  if (!tarvo::testing::readThrowawayConfiguration({})) return usage("configuration not read");

  auto responder = std::make_shared<RpcResponder>();
  std::shared_ptr<tarvo::testing::LoggerModel> logger;
  std::shared_ptr<tarvo::testing::LoggerMemory> loggerMemory;
  if (o.kind == "logger") {
    logger = std::make_shared<tarvo::testing::LoggerModel>(loggerIdentity(o));
    loggerMemory = logger->memory();
    if (!applyMemoryOptions(o, *loggerMemory)) return usage("bad --memory-fault or --flash-count");
    if (!logger->loadDefaults(readFile(o.profile)))
      return usage("no SetpointDefaults in " + o.profile);
    if (!o.requestLog.empty() && !logger->setRequestLogFile(o.requestLog))
      return usage("cannot write " + o.requestLog);
    if (!applyFault(o.fault, *logger)) return usage("unknown fault " + o.fault);
    logger->setFirmware(firmwareScript(o));
    tarvo::testing::setStreamFinishedHook(
        [logger](const tarvo::testing::StreamBytes& bytes) { logger->streamReceived(bytes); });
    if (!tarvo::testing::installLogger(*responder, readFile(o.interfaceFile), logger, &why))
      return usage(why);
  } else if (o.responder == "rpc") {
    if (!responder->load(readFile(o.interfaceFile), &why)) return usage(why);
    try {
      for (const auto& [name, json] : o.answers) responder->answerValues(name, json);
      for (const auto& [name, code] : o.exceptions) {
        const std::size_t colon = code.find(':');
        const int length = colon == std::string::npos ? 4 : std::atoi(code.c_str() + colon + 1);
        responder->answerException(
            name, static_cast<std::uint32_t>(std::strtoul(code.c_str(), nullptr, 0)), length);
      }
      for (const auto& name : o.silences) responder->answerSilence(name);
    } catch (const std::exception& e) {
      return usage(e.what());
    }
  }

  // The device's stream side runs the library's stream layer on the library's IO service.
  tarvo::installStreamLayer();

  DeviceWorldOptions options;
  options.capabilityBits = {
      {PeerBit::ud, true}, {PeerBit::udp, true}, {PeerBit::tag, true}, {PeerBit::clu, true}};
  options.addresses = {o.address};
  options.spId = o.spId;
  options.lan = o.path == "lan";
  options.tcpGatewayUp = o.path != "websocket";
  DeviceWorld world(options);
  if (!world.start(&why)) return usage("world not started: " + why);
  if (o.responder == "rpc") world.setAnswerMaker(responder->answerMaker());
  world.setStreamBehaviour(streamBehaviours().at(o.streams));
  if (loggerMemory && o.streams == "echo") {
    // The logger's streams carry its flash and eeprom reads.
    tarvo::testing::setPeerStreamSource([loggerMemory] {
      tarvo::testing::LoggerMemory::Pending next = loggerMemory->takePending();
      return tarvo::testing::PeerSourcePlan{std::move(next.bytes), next.closeAfter};
    });
    world.setStreamBehaviour(tarvo::testing::PeerBehaviour::Source);
  }
  if (o.path == "tcp" || o.path == "websocket") world.setDeviceUdpLoss(100);

  std::array<std::uint8_t, 16> pskId{};
  std::array<std::uint8_t, 16> psk{};
  pskId.fill(0x11);
  psk.fill(0x22);
  if (o.path == "lan") {
    world.setSilent(true);
    tarvo::testing::DiscoveryResponder::Settings discovery = world.discovery()->settings();
    discovery.id = o.lanHost;
    world.discovery()->setSettings(discovery);
    tarvo::testing::LocalConnectResponder::Behaviour behaviour;
    behaviour.deviceId = o.lanHost;
    behaviour.pskId = pskId;
    behaviour.key = psk;
    world.localConnect()->setBehaviour(behaviour);
  }

  std::cout << "spId=" << world.spId() << "\n";
  {
    std::string ports;
    for (const auto port : world.baseStationPorts()) {
      ports += (ports.empty() ? "" : ",") + std::to_string(port);
    }
    std::cout << "baseStationPorts=" << ports << "\n"
              << "handshakePort=" << world.handshakePort() << "\n"
              << "stun=" << world.stunServer() << "\n"
              << "tcpGateway=" << world.tcpGateway() << "\n"
              << "websocketGateway=" << world.websocketGatewayUrl() << "\n";
    if (o.path == "lan") {
      std::cout << "discoveryPort=" << world.discoveryPort() << "\n"
                << "localConnect=" << world.localConnectEndpoint() << "\n";
    }
  }
  if (o.path == "lan") {
    std::cout << "lanHost=" << o.lanHost << "\n"
              << "pskId=" << hex({pskId.begin(), pskId.end()}) << "\n"
              << "psk=" << hex({psk.begin(), psk.end()}) << "\n";
  }
  if (!o.dataDir.empty()) {
    if (!tarvo::testing::storeIdentity(o.dataDir, *world.clientCertificate(),
                                       *world.rootCertificate(), o.password)) {
      return usage("profile not stored in " + o.dataDir);
    }
    std::cout << "email=" << world.clientCertificate()->id() << "\n";
  }
  if (!o.guestDir.empty()) {
    const auto guest = world.issueClientCertificate("guest");
    if (!guest ||
        !tarvo::testing::storeIdentity(o.guestDir, *guest, *world.rootCertificate(), "")) {
      return usage("guest profile not stored in " + o.guestDir);
    }
  }
  for (const auto& line : world.configurationLines()) std::cout << "config=" << line << "\n";
  std::cout << "config=uDevicePort="
            << (world.discoveryPort() != 0 ? world.discoveryPort() : std::uint16_t{9}) << "\n"
            << "ready" << std::endl;

  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  // Until standard input closes (a test that dies closes it too) or a signal. Lines on standard
  // input are the logger's knobs (loggerCommand), each answered "ok" or "unknown" and the line.
  char buffer[256];
  std::string pending;
  while (!g_stop) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      const bool done = logger && loggerCommand(line, *logger);
      std::cout << (done ? "ok " : "unknown ") << line << std::endl;
    }
  }
  world.stop();
  tarvo::testing::setStreamFinishedHook(nullptr);
  tarvo::uninstallStreamLayer();
  tarvo::TarvoIoService::shutdownSingleton();
  for (const auto& request : responder->requests()) std::cout << "request=" << hex(request) << "\n";
  std::cout << "end" << std::endl;
  return 0;
}
