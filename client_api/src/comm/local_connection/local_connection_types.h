// The records of a local connect attempt: what the connect automaton hands the local
// connection (`LocalConnectionOptions`) and the one outcome it gets back
// (`LocalConnectionResult`). Plain values; the behaviour lives in local_connection,
// local_unencrypted_connection and local_psk_connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "base/nsi.h"
#include "comm/packet/payloadcapability.h"
#include "util/micro_info.h"

namespace tarvo {

class CryptoContext;
namespace udp {
class socket;
}

// A pre-shared key of one host: the id the device knows it by, and the key itself.
struct LocalConnectionPsk {
  std::array<std::uint8_t, 16> pskId{};
  std::array<std::uint8_t, 16> key{};
};

struct LocalConnectionOptions {
  std::string deviceId;
  std::optional<std::array<std::uint8_t, 32>> clientFingerprint;
  std::optional<std::string> clientEmail;
  std::optional<std::uint32_t> clientPeerNsi;
  std::optional<LocalConnectionPsk> psk;
  std::chrono::milliseconds retransmitIntervalMs{1000};
  std::int32_t maxAttempts = 3;
  std::optional<std::uint16_t> port;
  // Kept by every part of the attempt that owns a socket until that part is gone (its sockets
  // closed), so that an owner can wait for closes that run on the IO service. May be empty.
  std::shared_ptr<void> closeToken;
};

// The device was found but speaks only the old micro dialogue.
struct LocalLegacyResult {
  boost::asio::ip::udp::endpoint endpoint;
  MicroInfo info;  // always empty as delivered
};

struct LocalUnencryptedResult {
  std::shared_ptr<udp::socket> socket;
  Nsi nsi;
  boost::asio::ip::udp::endpoint endpoint;
  PeerCapability peerCapability;
  MicroInfo info;  // delivered empty
};

struct LocalPskResult {
  std::shared_ptr<udp::socket> socket;
  Nsi nsi;
  boost::asio::ip::udp::endpoint endpoint;
  PeerCapability peerCapability;
  MicroInfo info;
  std::shared_ptr<CryptoContext> context;  // the data phase's keys
};

using LocalConnectionResult = std::variant<boost::system::error_code, LocalLegacyResult,
                                           LocalUnencryptedResult, LocalPskResult>;
using LocalUnencryptedOutcome = std::variant<boost::system::error_code, LocalUnencryptedResult>;
using LocalPskOutcome = std::variant<boost::system::error_code, LocalPskResult>;

}  // namespace tarvo
