// A base station for tests: answers the client's CP_REQ_SP (type 11) and CP_CONN_SP (type 12)
// requests on a loopback UDP port, derived from what the client sends and checks. It decrypts
// and verifies what the client sent, derives the same key material and hands it to the test,
// so that a device double can share the keys. Knobs make it misbehave in the ways a client
// must survive; everything it receives is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/nsi.h"
#include "util/gateway_connection_id.h"
#include "util/stun/ipx_info.h"
#include "util/syslog_config.h"

namespace tarvo {
class Certificate;
class CryptoContext;
}  // namespace tarvo

namespace tarvo::testing {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// What one accepted CP_CONN_SP set up: enough for the device side of the data phase.
struct BaseStationKeys {
  Nsi nsi;
  std::uint8_t version = 0;
  int dataCode = 0;
  std::vector<std::uint8_t> secret;     // the client's 64 secret bytes
  std::vector<std::uint8_t> challenge;  // the base station's challenge
  std::vector<std::uint8_t> keyMaterial;
  IpxInfo clientIpx;  // what the client said of its own endpoints in CP_CONN_SP
};

// A crypto context of the device side (direction 0) over the keys; null when it cannot be made.
std::shared_ptr<CryptoContext> makeDeviceCryptoContext(const BaseStationKeys& keys);

struct FakeBaseStationOptions {
  // The base station's certificate with its private key (required unless null crypto).
  std::shared_ptr<Certificate> certificate;
  std::uint32_t serverPart = 7;
  std::uint64_t extension = 0x1122334455667788ULL;
  std::uint8_t version = 2;                   // version byte of the responses
  std::vector<std::uint16_t> codes = {8970};  // data codes offered in CAPABILITY
  std::vector<std::pair<std::uint8_t, std::string>> descriptions = {{1, "1.4.2"},
                                                                    {2, "http://device.test/"}};
  UdpEndpoint ep{boost::asio::ip::make_address("127.0.0.1"), 5570};
  IpxInfo deviceIpx{UdpEndpoint(boost::asio::ip::make_address("10.1.2.3"), 4001),
                    UdpEndpoint(boost::asio::ip::make_address("192.0.2.7"), 4002), 3};
  bool sendGateway = true;
  UdpEndpoint gateway{boost::asio::ip::make_address("127.0.0.1"), 4433};
  std::vector<std::uint8_t> gatewayId = std::vector<std::uint8_t>(20, 0xA5);  // 20 bytes
  std::optional<std::string> websocketUrl;
  std::optional<std::vector<std::uint8_t>> websocketGatewayId;  // default: gatewayId
  std::optional<SyslogConfig> syslog;

  // Knobs.
  int dropFirst = 0;                   // requests dropped before any is answered
  std::chrono::milliseconds delay{0};  // before each answer
  bool wrongSequence = false;          // answers carry the request's sequence + 1
  bool wrongNsi = false;               // CP_CONN_SP answers with another extension
  bool gatewayOutsideCrypto = false;   // GW in clear instead of inside CRYPTO
  bool badHash = false;                // own VERIFY bytes changed
  bool noCertificate = false;          // CP_REQ_SP answer without CERT
  bool nullCrypto = false;             // null handshake codes (1, 2, 3)
  int versionKind = 2;                 // peer kind of the CP_REQ_SP answer's VERSION; 0: none
  std::uint32_t deviceBits = 0;        // capability bits reported set besides Dir and Fb
  std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> notifyRequire;
  std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> notifyConnect;
  // With notifyConnect: the NOTIFY comes together with the whole answer (CRYPTO with the
  // gateway, CAPABILITY, VERIFY) instead of alone.
  bool notifyWithPayloads = false;
  bool silent = false;   // record every request, answer none
  int answerCopies = 1;  // each answer is sent this many times
  // Capability bits (number, value) set in both answers besides the defaults (Dir, Fb, Asy).
  std::vector<std::pair<int, bool>> capabilityBits;
  // Called on the receive thread with the keys of each accepted CP_CONN_SP (retransmissions
  // too), before the answer is built, so that a device double is ready when the client's first
  // packet comes; it may change the device endpoints (`deviceIpx`) this answer carries.
  std::function<void(const BaseStationKeys& keys, IpxInfo& deviceIpx)> onKeys;
};

class FakeBaseStation {
 public:
  struct Received {
    std::uint8_t type = 0;
    std::uint16_t sequence = 0;
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> bytes;
    UdpEndpoint from;
    UdpEndpoint local;   // the socket it came in on (unset for the web socket)
    int websocket = -1;  // the web-socket connection it came over; -1: UDP
  };

  explicit FakeBaseStation(FakeBaseStationOptions options);
  ~FakeBaseStation();
  FakeBaseStation(const FakeBaseStation&) = delete;
  FakeBaseStation& operator=(const FakeBaseStation&) = delete;

  // Binds 127.0.0.1 (port 0: any free one) and starts answering. False when it cannot bind.
  bool start(std::uint16_t port = 0);
  // Binds one socket per endpoint (port 0: a free one) in the network namespace of the calling
  // thread; answers leave from the socket the request came in on. False when one cannot bind.
  bool start(const std::vector<UdpEndpoint>& bindings);
  // A web-socket front on `address` (free port), answering requests that come as binary
  // messages on the connection they came over. False when it cannot listen.
  bool startWebsocket(const std::string& address = "127.0.0.1");
  // "ws://<address>:<port><path>"; empty without a web-socket front.
  std::string websocketUrl(const std::string& path = "/handshake") const;
  std::uint16_t websocketPort() const;
  void stop();
  UdpEndpoint endpoint() const;
  std::vector<UdpEndpoint> endpoints() const;
  // Changes knobs while running (applies to requests handled afterwards).
  void update(const std::function<void(FakeBaseStationOptions&)>& change);

  // Handles one request as if it came from `from` over UDP, without a socket (start() is not
  // needed): the answers it would send, in order.
  std::vector<std::vector<std::uint8_t>> answer(const std::vector<std::uint8_t>& request,
                                                const UdpEndpoint& from);

  std::vector<Received> received() const;
  // Keys of the last accepted CP_CONN_SP.
  std::optional<BaseStationKeys> keys() const;
  // Waits (bounded) until a CP_CONN_SP was accepted.
  bool waitForKeys(std::chrono::milliseconds limit) const;
  // Outcome of the check of the client's CP_CONN_SP hash (nothing before one arrived).
  std::optional<bool> clientHashVerified() const;
  // Why the last CP_CONN_SP was not answered ("" when it was).
  std::string lastRefusal() const;
  int answered() const;

 private:
  struct Session;
  struct Websocket;
  using Reply = std::function<void(const std::uint8_t* bytes, std::size_t size)>;
  void run();
  void runWebsocket();
  void handle(const std::vector<std::uint8_t>& datagram, const UdpEndpoint& from,
              const UdpEndpoint& local, int websocket, const Reply& reply);
  void answerRequire(const FakeBaseStationOptions& options,
                     const std::vector<std::uint8_t>& datagram, const UdpEndpoint& from,
                     const Reply& reply);
  void answerConnect(const FakeBaseStationOptions& options,
                     const std::vector<std::uint8_t>& datagram, const UdpEndpoint& from,
                     const Reply& reply);
  void send(const FakeBaseStationOptions& options, const std::uint8_t* bytes, std::size_t size,
            const Reply& reply);
  void sendUdp(int fd, const std::uint8_t* bytes, std::size_t size, const UdpEndpoint& to);
  void refuse(const std::string& why);

  FakeBaseStationOptions options_;  // guarded by mutex_ once started
  int fd_ = -1;                     // the first socket
  std::vector<int> fds_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::unique_ptr<Websocket> websocket_;
  std::mutex handleMutex_;  // one request at a time, whichever way it came
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> received_;
  std::optional<BaseStationKeys> keys_;
  std::optional<bool> clientHashVerified_;
  std::string lastRefusal_;
  int dropped_ = 0;
  int answered_ = 0;
  std::vector<std::shared_ptr<Session>> sessions_;  // only the receive thread touches them
};

}  // namespace tarvo::testing
