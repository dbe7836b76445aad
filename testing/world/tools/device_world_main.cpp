// Command-line front end of the device world: starts the base station, the gateways, the STUN
// double and the device on loopback in a process of its own, so that a test can drive the
// shared library against them without a second copy of the library in its own process.
//
//   device_world [--path direct|tcp|websocket|lan] [--address ADDR] [--responder echo|rpc]
//                [--interface FILE] [--answer NAME=JSON]... [--exception NAME=CODE[:LENGTH]]...
//                [--silence NAME]... [--data-dir DIR --password PW] [--lan-host ID]
//                [--streams echo|tunnel]
//
// Prints "key=value" lines on standard output, then "ready":
//   spId=...            the host a client names for the remote paths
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
// --streams: the device serves streams, as echo or as its tunnel side (connects to the
// loopback host and port each stream's opening line names, see streaming/stream_peer.h).
// --data-dir writes the world's client profile (under --password) and its root there.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "comm/streaming/streamc.h"
#include "crypto/certificate.h"
#include "crypto/certificatefilecache.h"
#include "device/discovery_responder.h"
#include "device/local_connect_responder.h"
#include "device/rpc_responder.h"
#include "streaming/stream_peer.h"
#include "throwaway_configuration.h"
#include "world/device_world.h"

namespace {

using tarvo::testing::DeviceWorld;
using tarvo::testing::DeviceWorldOptions;
using tarvo::testing::PeerBit;
using tarvo::testing::RpcResponder;

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage(const std::string& why) {
  std::cerr << "device_world: " << why << "\n"
            << "usage: device_world [--path direct|tcp|websocket|lan] [--address ADDR]\n"
               "                    [--responder echo|rpc] [--interface FILE]\n"
               "                    [--answer NAME=JSON]... [--exception NAME=CODE[:LENGTH]]...\n"
               "                    [--silence NAME]... [--data-dir DIR --password PW]\n"
               "                    [--lan-host ID] [--streams echo|tunnel]\n";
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
  std::string lanHost = "012345678901";
  std::string streams;  // empty: no stream side
};

// Each option takes one value; the table makes a new one a line.
bool parse(int argc, char** argv, Options& o, std::string& why) {
  const std::map<std::string, std::function<void(const std::string&)>> table = {
      {"--path", [&](const std::string& v) { o.path = v; }},
      {"--address", [&](const std::string& v) { o.address = v; }},
      {"--responder", [&](const std::string& v) { o.responder = v; }},
      {"--streams", [&](const std::string& v) { o.streams = v; }},
      {"--interface", [&](const std::string& v) { o.interfaceFile = v; }},
      {"--data-dir", [&](const std::string& v) { o.dataDir = v; }},
      {"--password", [&](const std::string& v) { o.password = v; }},
      {"--lan-host", [&](const std::string& v) { o.lanHost = v; }},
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
  if (o.responder.empty()) o.responder = o.interfaceFile.empty() ? "echo" : "rpc";
  if (o.responder != "echo" && o.responder != "rpc") {
    why = "unknown responder " + o.responder;
    return false;
  }
  if (o.responder == "rpc" && o.interfaceFile.empty()) {
    why = "the rpc responder needs --interface";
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

// The client's profile as the library's certificate file cache reads it: "users/<base>.crt"
// and "users/<base>.key" (PKCS#8 under the password, owner-only), and the root it trusts.
bool storeIdentity(const std::string& dataDir, const tarvo::Certificate& client,
                   const tarvo::Certificate& root, const std::string& password) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(dataDir + "/users", error);
  fs::create_directories(dataDir + "/roots", error);
  for (const std::string& dir : {dataDir, dataDir + "/users", dataDir + "/roots"}) {
    ::chmod(dir.c_str(), 0700);
  }
  const std::string base = tarvo::CertificateFileCache::fileBaseName("", client.id());
  if (base.empty() || !client.writePem(dataDir + "/users/" + base + ".crt") ||
      !root.writePem(dataDir + "/roots/root.crt")) {
    return false;
  }
  const std::string keyPath = dataDir + "/users/" + base + ".key";
  std::FILE* file = std::fopen(keyPath.c_str(), "w");
  if (file == nullptr) return false;
  ::chmod(keyPath.c_str(), 0600);
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
  const int written = PEM_write_PKCS8PrivateKey(
      file, client.privateKey(), cipher, const_cast<char*>(password.c_str()),
      static_cast<int>(password.size()), nullptr, nullptr);
  std::fclose(file);
  return written == 1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string why;
  if (!parse(argc, argv, o, why)) return usage(why);
  if (!tarvo::testing::readThrowawayConfiguration({})) return usage("configuration not read");

  auto responder = std::make_shared<RpcResponder>();
  if (o.responder == "rpc") {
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

  DeviceWorldOptions options;
  options.capabilityBits = {
      {PeerBit::ud, true}, {PeerBit::udp, true}, {PeerBit::tag, true}, {PeerBit::clu, true}};
  options.addresses = {o.address};
  options.lan = o.path == "lan";
  options.tcpGatewayUp = o.path != "websocket";
  DeviceWorld world(options);
  if (!world.start(&why)) return usage("world not started: " + why);
  if (o.responder == "rpc") world.setAnswerMaker(responder->answerMaker());
  if (o.path == "tcp" || o.path == "websocket") world.setDeviceUdpLoss(100);
  if (!o.streams.empty()) {
    if (o.streams != "echo" && o.streams != "tunnel") return usage("--streams echo|tunnel");
    tarvo::installStreamLayer();
    world.setStreamBehaviour(o.streams == "tunnel" ? tarvo::testing::PeerBehaviour::Tunnel
                                                   : tarvo::testing::PeerBehaviour::Echo);
  }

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
  if (o.path == "lan") {
    std::cout << "lanHost=" << o.lanHost << "\n"
              << "pskId=" << hex({pskId.begin(), pskId.end()}) << "\n"
              << "psk=" << hex({psk.begin(), psk.end()}) << "\n";
  }
  if (!o.dataDir.empty()) {
    if (!storeIdentity(o.dataDir, *world.clientCertificate(), *world.rootCertificate(),
                       o.password)) {
      return usage("profile not stored in " + o.dataDir);
    }
    std::cout << "email=" << world.clientCertificate()->id() << "\n";
  }
  for (const auto& line : world.configurationLines()) std::cout << "config=" << line << "\n";
  std::cout << "config=uDevicePort="
            << (world.discoveryPort() != 0 ? world.discoveryPort() : std::uint16_t{9}) << "\n"
            << "ready" << std::endl;

  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  // Until standard input closes (a test that dies closes it too) or a signal.
  char buffer[256];
  while (!g_stop) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
  }
  world.stop();
  for (const auto& request : responder->requests()) std::cout << "request=" << hex(request) << "\n";
  std::cout << "end" << std::endl;
  return 0;
}
