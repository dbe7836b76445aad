// A device and everything around it, for tests that connect through the whole client library:
// a base station (UDP on one or more addresses x ports, and its web-socket front), the device
// (direct UDP path with the device's side of the rendezvous and the data phase; optionally the
// LAN discovery and local-connect responders), a TCP relay gateway, a web-socket relay gateway
// and a STUN server. All share one key set: when the base station accepts a CP_CONN_SP, the
// device and both gateways serve DATA under that session's keys, Nsi and gateway connection id.
//
// Two layouts:
// - loopback (no network given): every peer on 127.0.0.x, free ports;
// - a `NatNetwork` that is up: base station, gateways and STUN server on the public router
//   (203.0.113.1, STUN also on 203.0.113.2), the device on host B behind NAT B; the client
//   belongs on host A (run its sockets on a `NamespaceIoService` of `network->hostA()`).
//
// Knobs that change answers apply to requests handled afterwards; set them before connecting.
// Records may be read from any thread. `stop` (also the destructor) ends every thread and
// closes every socket; the network itself stays the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/nsi.h"
#include "base_station/fake_base_station.h"
#include "device/data_phase.h"
#include "util/stun/ipx_info.h"

namespace tarvo {
class Certificate;
class CertificateRootStore;
}  // namespace tarvo

namespace tarvo::test {
class FakeGateway;
class FakeGatewayWs;
}  // namespace tarvo::test

namespace tarvo::testing {

class DiscoveryResponder;
class FakeDevice;
class LocalConnectResponder;
class NatNetwork;
class StunDouble;
enum class PeerBehaviour;
struct TestIdentities;

// Capability bits the base station's answers may announce.
struct PeerBit {
  static constexpr int noCrypto = 2;  // -Cr: the device accepts unencrypted data
  static constexpr int ud = 3;        // UD
  static constexpr int udp = 4;       // Udp: direct UDP path
  static constexpr int tag = 5;       // Tag
  static constexpr int clu = 10;      // ClU: web-socket relay
};

// The certificate the base station presents.
enum class ServerCertificate {
  trusted,    // common name = spId, issued by the root the client trusts
  wrongName,  // issued by that root for another name
  untrusted,  // common name = spId, issued by a root nobody trusts
  none,       // the CP_REQ_SP answer carries no certificate
};

struct DeviceWorldOptions {
  // Null: loopback. Otherwise a network that is up (see the layouts above).
  NatNetwork* network = nullptr;
  // Base-station UDP addresses; empty: {"127.0.0.1"} on loopback, {"203.0.113.1"} otherwise.
  // Every address gets the same `portsPerAddress` free ports.
  std::vector<std::string> addresses;
  int portsPerAddress = 1;
  // The name the client resolves and checks the certificate against; empty: the first address.
  std::string spId;
  ServerCertificate certificate = ServerCertificate::trusted;
  bool websocketFront = true;  // base station's web-socket front ("/handshake")
  // Data codes offered in CAPABILITY (the first is used).
  std::vector<std::uint16_t> dataCodes = {8970};
  // Capability bits set in both answers (besides the base station's own Dir, Fb, Asy).
  std::vector<std::pair<int, bool>> capabilityBits = {{PeerBit::udp, true}, {PeerBit::clu, true}};
  // Relays offered in CP_CONN_SP. A TCP gateway that is offered but not up is announced on a
  // port that refuses connections.
  bool offerTcpGateway = true;
  bool tcpGatewayUp = true;
  bool offerWebsocketGateway = true;
  // What the answers announce instead of the world's own peers (tests of odd announcements).
  std::optional<boost::asio::ip::udp::endpoint> announcedTcpGateway;
  std::optional<std::string> announcedWebsocketUrl;
  std::optional<boost::asio::ip::udp::endpoint> announcedStunServer;
  // 20-byte gateway connection id handed to the client and expected by the gateways.
  std::vector<std::uint8_t> gatewayId = std::vector<std::uint8_t>(20, 0xA5);
  // NAT flags of the device's IPX (4: endpoint-independent, 7: port-changing).
  std::uint8_t deviceNatFlags = 4;
  // Also the LAN responders (loopback only): discovery on a device socket, local connect.
  bool lan = false;
};

class DeviceWorld {
 public:
  // Web-socket and UDP counts of one request type.
  struct RequestCounts {
    std::map<boost::asio::ip::udp::endpoint, int> perEndpoint;  // base-station socket -> count
    int udp = 0;
    int websocket = 0;
    int total() const { return udp + websocket; }
  };
  // One session the base station set up, and what the device side saw of it.
  struct Session {
    BaseStationKeys keys;
    IpxInfo deviceIpx;  // what the answer told the client
    bool rendezvousDone = false;
    bool rendezvousOk = false;
    int udpRequests = 0;        // DATA requests answered over the direct path
    int tcpRequests = 0;        // ... over the TCP relay
    int websocketRequests = 0;  // ... over the web-socket relay
    int rejected = 0;           // packets that did not decrypt under the session's keys
    std::vector<std::uint32_t> controlCodes;  // control messages (tag 3) the device got
  };

  explicit DeviceWorld(DeviceWorldOptions options = {});
  ~DeviceWorld();
  DeviceWorld(const DeviceWorld&) = delete;
  DeviceWorld& operator=(const DeviceWorld&) = delete;

  // Starts every peer; false with the reason in `error` when one cannot start.
  bool start(std::string* error = nullptr);
  void stop();

  // ---- what the client needs
  const std::string& spId() const { return spId_; }
  std::shared_ptr<Certificate> clientCertificate() const;
  // Another client identity under the world's root (with its key), e.g. the "guest" profile.
  std::shared_ptr<Certificate> issueClientCertificate(const std::string& email) const;
  CertificateRootStore& roots() const;                   // trusts the world's root
  std::shared_ptr<Certificate> rootCertificate() const;  // that root
  std::shared_ptr<Certificate> baseStationCertificate() const { return serverCertificate_; }
  std::vector<boost::asio::ip::udp::endpoint> baseStationEndpoints() const;
  std::vector<std::uint16_t> baseStationPorts() const;  // the same on every address
  std::string handshakeUrl() const;                     // ws://<first address>:<port>/handshake
  std::uint16_t handshakePort() const;
  boost::asio::ip::udp::endpoint stunServer() const;
  boost::asio::ip::tcp::endpoint tcpGateway() const;  // as announced
  std::string websocketGatewayUrl() const;            // as announced
  // Configuration lines pointing a client at this world: controllerUDPPorts,
  // websocketHandshakePort, stunServerDNS.
  std::vector<std::string> configurationLines() const;
  // LAN responders (when `lan`): discovery port and local-connect endpoint.
  std::uint16_t discoveryPort() const;
  boost::asio::ip::udp::endpoint localConnectEndpoint() const;

  // ---- knobs (take effect for requests handled afterwards)
  // How the device answers requests, on every path and in every session (current and later),
  // the LAN data phase included; empty: the echo. See device/rpc_responder.h.
  void setAnswerMaker(DataPhase::AnswerMaker maker);
  void setSilent(bool silent);
  // Answer CP_REQ_SP (or CP_CONN_SP) with a NOTIFY of `code` instead; nullopt: answer normally.
  void notifyOnRequire(std::optional<std::uint32_t> code);
  void notifyOnConnect(std::optional<std::uint32_t> code);
  // Every answer sent `copies` times on the path it goes out on.
  void setAnswerCopies(int copies);
  // Share (0..100) of UDP packets towards the device that are lost: on loopback the device
  // drops that share of data packets, and at 100 a session set up afterwards does not even
  // answer the rendezvous; in a network, the public router's nftables rule drops that share
  // of everything between the hosts (the relays and the base station are not affected).
  bool setDeviceUdpLoss(int percent);
  // Closes the TCP gateway's listener (it stays announced; connects are refused).
  void stopTcpGateway();
  // How streams the device accepts from now on behave (echo by default), in every session.
  void setStreamBehaviour(PeerBehaviour behaviour);
  // Resets every stream the device has, in every session; later stream packets are ignored.
  void resetStreams();
  // Direct access for knobs not listed here.
  FakeBaseStation& baseStation() { return *baseStation_; }
  test::FakeGateway* tcpGatewayDouble() { return tcpGateway_.get(); }
  test::FakeGatewayWs* websocketGatewayDouble() { return websocketGateway_.get(); }
  LocalConnectResponder* localConnect() { return localConnect_.get(); }
  DiscoveryResponder* discovery() { return discovery_.get(); }

  // ---- records
  RequestCounts cpReqSp() const;
  RequestCounts cpConnSp() const;
  std::vector<Session> sessions() const;
  // Waits (bounded) until a session exists / until `count` DATA requests were answered in all.
  // A request is counted just after its answer left: a client may hold the answer first.
  bool waitForSession(std::chrono::milliseconds limit) const;
  bool waitForAnswered(int count, std::chrono::milliseconds limit) const;
  int answeredRequests() const;  // over every path and session
  // Bytes the device's streams of `tag` received, over every session.
  std::size_t streamBytesReceived(std::uint16_t tag) const;

 private:
  struct Device;
  RequestCounts count(std::uint8_t type) const;

  DeviceWorldOptions options_;
  std::string spId_;
  std::unique_ptr<TestIdentities> identities_;
  std::shared_ptr<Certificate> serverCertificate_;
  std::unique_ptr<Device> device_;
  std::unique_ptr<FakeBaseStation> baseStation_;
  std::unique_ptr<test::FakeGateway> tcpGateway_;
  std::unique_ptr<test::FakeGatewayWs> websocketGateway_;
  std::unique_ptr<StunDouble> stun_;
  struct Public;
  std::unique_ptr<Public> public_;  // the public router's IO service and STUN (network layout)
  std::unique_ptr<FakeDevice> lanDevice_;
  std::unique_ptr<DiscoveryResponder> discovery_;
  std::unique_ptr<LocalConnectResponder> localConnect_;
  std::vector<std::uint16_t> ports_;
  boost::asio::ip::tcp::endpoint announcedTcp_;
  std::string announcedWs_;
  boost::asio::ip::udp::endpoint announcedStun_;
  int refusingFd_ = -1;
};

}  // namespace tarvo::testing
