// The statistics client: one STATS packet per connection attempt.
//
// For every attempt the connection layer creates a StatisticsMessageClient that collects what
// is learnt on the way (host, client id, connection id, connection type, rendezvous statistics,
// network probe result). When the attempt has ended, `buildStatsPacket` encodes one STATS
// packet and posts the message to the statistics automaton ('d', 1, 0), which resolves the
// host and sends the packet as one UDP datagram to the statistics port of that host (5566),
// trying the resolved addresses in order until one send succeeds. Nothing is retried after
// that and no state survives from one message to the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "framework/automata.h"
#include "framework/udpmessage.h"
#include "util/stun/stun_client_result.h"

class AutomataList;

namespace tarvo {

class PayloadSystemInfo;
class TarvoIoService;
struct RendezvousStats;

namespace udp {
class socket;
}

// The statistics automaton's id.
const AutomataId& statisticsAutomataId();

class StatisticsMessageClient : public UDPMessage,
                                public std::enable_shared_from_this<StatisticsMessageClient> {
 public:
  using WallClock = std::chrono::system_clock;

  // A message for the attempt to reach `host` (a device id), created now; it is posted into
  // `automataList` when built (when that list still exists; the message does not keep it).
  static std::shared_ptr<StatisticsMessageClient> create(
      const std::string& host, const std::shared_ptr<AutomataList>& automataList);
  ~StatisticsMessageClient() override;

  // The setters are called by one party at a time as the attempt proceeds (no lock).
  void setClientId(const std::string& clientId);
  // A value of np_payload_connect_stats_connection_type_e.
  void setFlag(std::uint8_t connectionType);
  // The connection id as the packet header carries it.
  void setNsi(std::uint32_t cp, std::uint32_t sp, std::uint32_t extensionLow,
              std::uint32_t extensionHigh);
  void setRendezvousStats(std::shared_ptr<RendezvousStats> stats);
  // Copies the STUN client's result record of the attempt (the connect automaton, when the
  // remote attempt ends); the report carries it as the system information's STUN items. A
  // later call replaces the copy.
  void setStunStatistics(const stun::StunClientResult& result);
  // The same as setStunStatistics.
  void setSystemInfo(const stun::StunClientResult& result) { setStunStatistics(result); }

  // Builds and encodes the STATS packet (4: connection established, 5: attempt failed) and
  // posts this message to the statistics automaton. Call once.
  void buildStatsPacket(std::uint8_t statisticsType);

  // The encoded packet; 0 and empty before `buildStatsPacket` or when encoding failed.
  int size() override;
  std::shared_ptr<std::uint8_t[]> bytes() override;

  const std::string& host() const { return host_; }
  const std::string& clientId() const { return clientId_; }
  std::uint8_t connectionType() const { return connectionType_; }

  // Whole milliseconds from `created` to `now` (0 when `now` is earlier, the most a 32-bit
  // count holds when it is too far).
  static std::uint32_t durationMs(WallClock::time_point created, WallClock::time_point now);

 private:
  StatisticsMessageClient(const std::string& host, const std::shared_ptr<AutomataList>& list);

  std::uint32_t length_ = 0;
  std::shared_ptr<std::uint8_t[]> bytes_;
  const std::string host_;
  const WallClock::time_point created_;
  // Weak: the message waits in that list's mailboxes, and a strong reference from there would
  // keep a stopped list alive for ever.
  std::weak_ptr<AutomataList> automataList_;
  std::uint32_t nsi_[4] = {0, 0, 0, 0};  // cp, sp, extension low, extension high
  std::string clientId_;
  std::uint8_t connectionType_ = 0;
  std::shared_ptr<RendezvousStats> rendezvousStats_;
  std::shared_ptr<PayloadSystemInfo> systemInfo_;
  stun::StunClientResult probeResult_;
};

// Sends the statistics messages. It has its own IO service "StatisticsAutomataClient" with one
// thread, a resolver and a dual-stack UDP socket on an ephemeral port. It stays registered for
// the life of its application (idle collection does not remove it).
class StatisticsAutomataClient : public Automata,
                                 public std::enable_shared_from_this<StatisticsAutomataClient> {
 public:
  using UdpAddress = boost::asio::ip::udp::endpoint;
  using EndpointQueue = std::deque<UdpAddress>;

  // The statistics service (port) of the targeted host.
  static constexpr const char* kStatisticsService = "5566";

  // The automaton ('d', 1, 0) of `owner` (may be null); `service` is the destination port
  // (tests point it at a loopback receiver). Starts the IO thread and opens the socket; when
  // the socket cannot be opened every send fails later.
  static std::shared_ptr<StatisticsAutomataClient> create(
      Application* owner, const std::string& service = kStatisticsService);
  // Releases socket, resolver and IO service.
  ~StatisticsAutomataClient() override;

  // Never idle: the automaton serves every attempt of its application's life.
  bool isTimedOut(Clock::time_point now) const override;
  // Cancels the resolution and stops the IO service (joining its thread); later messages are
  // dropped. Twice is harmless. Not from the automaton's own IO thread.
  void close() override;
  // A StatisticsMessageClient: resolves its host and sends its bytes; anything else is ignored.
  void handleMessage(const std::shared_ptr<Message>& message) override;

  // Sends the message's bytes to the queue's front endpoint, going on with the next one when
  // the send fails ("Failed to send statistics message" for an empty queue, "No more endpoints
  // to try, the last error is ..." when every endpoint failed). The step after resolution.
  void sendToNext(const std::shared_ptr<StatisticsMessageClient>& message,
                  const std::shared_ptr<EndpointQueue>& endpoints);

  // The socket's bound address (tests).
  UdpAddress localEndpoint() const;
  const std::string& service() const { return service_; }

 private:
  struct Resolver;

  StatisticsAutomataClient(Application* owner, const std::string& service);
  void onSent(const boost::system::error_code& error,
              const std::shared_ptr<StatisticsMessageClient>& message,
              const std::shared_ptr<EndpointQueue>& endpoints);

  std::shared_ptr<TarvoIoService> ioService_;
  std::unique_ptr<Resolver> resolver_;
  std::unique_ptr<udp::socket> socket_;
  const std::string service_;
  std::mutex closeLock_;  // guards closed_
  bool closed_ = false;
};

}  // namespace tarvo
