// The client side of a base-station handshake for tests and benchmarks: drives a
// `FacadeContextCP_SP` over a loopback UDP socket the way the connect automaton does (send,
// wait the retransmission time-out, resend while allowed, check the base station's certificate
// after the first round), blocking the calling thread. Bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "comm/handshake/retransmission.h"
#include "util/stun/ipx_info.h"

namespace tarvo {
class Certificate;
class CertificateRootStore;
class Facade;
class FacadeContextCP_SP;
}  // namespace tarvo

namespace tarvo::testing {

struct HandshakeClientOptions {
  boost::asio::ip::udp::endpoint baseStation;
  // The client socket's address ("0.0.0.0" inside a network namespace).
  std::string bindAddress = "127.0.0.1";
  std::string deviceId = "device@example.com";
  std::shared_ptr<Certificate> certificate;  // the client's own, with its private key
  CertificateRootStore* roots = nullptr;     // trusted roots for the base station's CERT
  std::string expectedServerId;              // empty: any id
  std::uint32_t clientPart = 1001;
  std::uint8_t proposedVersion = 2;
  // A protocol version forced before the second round (0: the agreed one), to exercise what a
  // peer speaking another version gets.
  std::uint8_t overrideVersion = 0;
  bool nullCrypto = false;
  // Clears the device's Udp capability (bit 4) once its certificate verified, as the connect
  // automaton does when direct connections are switched off.
  bool disableDirectConnection = false;
  IpxInfo thisEnd;
  std::uint32_t initialInterval = 500;
  std::uint32_t maxRetransmissions = 6;
  Retransmission::JitterSource jitter = nullptr;
  std::chrono::milliseconds limit{10000};  // the whole handshake
};

struct HandshakeClientResult {
  std::shared_ptr<FacadeContextCP_SP> context;
  int state = 0;
  std::vector<std::chrono::steady_clock::time_point> sends;
  std::shared_ptr<Facade> lastRequest;  // the last request sent
  bool gaveUp = false;                  // retransmissions exhausted
  bool timedOut = false;                // the overall limit passed
};

HandshakeClientResult runHandshake(const HandshakeClientOptions& options);

}  // namespace tarvo::testing
