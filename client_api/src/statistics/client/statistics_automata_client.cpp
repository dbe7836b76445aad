/*
 * Gathers the facts of one connection attempt, encodes them and sends them as a single datagram.
 * The message is both collector and carrier: its setters must run before `buildStatsPacket`, which
 * fixes the bytes and posts the message itself. The automaton's `handleMessage` then starts the
 * resolution, whose completion fills a queue of addresses that `sendToNext` and `onSent` work
 * through. The handlers hold automaton and message by shared pointer, so neither disappears
 * between the steps. `close` sets a flag that makes later messages end in `handleMessage`.
 */
#include "statistics/client/statistics_automata_client.h"

#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/log.h"
#include "base/peer_version.h"
#include "base/version.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payloadstats.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadversion.h"
#include "comm/packet/rendezvous_stats.h"
#include "framework/automatalist.h"
#include "framework/io_release.h"
#include "util/address_util.h"
#include "util/tarvo_io_service.h"
#include "util/udp_socket.h"

TARVO_LOG_MODULE(DEFAULT)

namespace asio = boost::asio;
using boost::system::error_code;

namespace tarvo {

const AutomataId& statisticsAutomataId() {
  // One id serves as the message's target and as the automaton's own id, so the two cannot drift
  // apart. The static is initialised once, even when several threads make the first call.
  static const AutomataId id('d', 1, 0);
  return id;
}

// ---- StatisticsMessageClient

StatisticsMessageClient::StatisticsMessageClient(const std::string& host,
                                                 const std::shared_ptr<AutomataList>& list)
    : UDPMessage(statisticsAutomataId(), AutomataId()),
      host_(host),
      created_(WallClock::now()),
      automataList_(list),
      systemInfo_(std::make_shared<PayloadSystemInfo>()) {}

StatisticsMessageClient::~StatisticsMessageClient() = default;

std::shared_ptr<StatisticsMessageClient> StatisticsMessageClient::create(
    const std::string& host, const std::shared_ptr<AutomataList>& automataList) {
  // The constructor is private, so `std::make_shared` cannot be used. The object must be owned by
  // a shared pointer because `buildStatsPacket` calls `shared_from_this`.
  return std::shared_ptr<StatisticsMessageClient>(new StatisticsMessageClient(host, automataList));
}

void StatisticsMessageClient::setClientId(const std::string& clientId) {
  // `clientId()` returns a reference to this member, so a caller may hand the same string back.
  if (&clientId == &clientId_) return;
  clientId_ = clientId;
}

void StatisticsMessageClient::setFlag(std::uint8_t connectionType) {
  connectionType_ = connectionType;
}

void StatisticsMessageClient::setNsi(std::uint32_t cp, std::uint32_t sp, std::uint32_t extensionLow,
                                     std::uint32_t extensionHigh) {
  nsi_[0] = cp;
  nsi_[1] = sp;
  nsi_[2] = extensionLow;
  nsi_[3] = extensionHigh;
}

void StatisticsMessageClient::setRendezvousStats(std::shared_ptr<RendezvousStats> stats) {
  rendezvousStats_ = std::move(stats);
}

void StatisticsMessageClient::setStunStatistics(const stun::StunClientResult& result) {
  probeResult_ = result;
}

// Works in microseconds and cuts to whole milliseconds: 1999 microseconds give 1, 999 give 0. The
// system clock can be set back between the two times, hence the zero for negative spans. Fifty
// days are 4320000000 ms, above the 32-bit limit, and give 4294967295.
std::uint32_t StatisticsMessageClient::durationMs(WallClock::time_point created,
                                                  WallClock::time_point now) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - created).count();
  if (micros <= 0) return 0;
  const std::int64_t millis = micros / 1000;
  if (millis > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(millis);
}

void StatisticsMessageClient::buildStatsPacket(std::uint8_t statisticsType) {
  namespace ci = connection_info_items;
  Packet packet(PacketType::STATS, nsi_[0], nsi_[1], nsi_[2], nsi_[3]);
  packet.addPayload(std::make_shared<PayloadStats>(statisticsType));
  packet.addPayload(std::make_shared<PayloadVersion>(PeerVersion{1, Version::current()}));
  packet.addPayload(std::make_shared<PayloadSPId>(2, host_));
  // The client id is optional; without one the packet carries no such payload rather than an empty
  // one.
  if (!clientId_.empty()) packet.addPayload(std::make_shared<PayloadCPId>(1, clientId_));
  if (rendezvousStats_) {
    packet.addPayload(std::make_shared<PayloadRendezvousStats>(
        rendezvousStats_->ownIpxFlags, rendezvousStats_->peerIpxFlags,
        rendezvousStats_->portsOpened, rendezvousStats_->socketsOpened));
  }
  // The probe result enters the system information only here, so a `setStunStatistics` after this
  // point does not reach the packet.
  fillSystemInfo(*systemInfo_, probeResult_);
  packet.addPayload(systemInfo_);

  auto connectionInfo = std::make_shared<PayloadConnectionInfo>();
  // The span runs from the creation of this message to this call, so a delay before building
  // counts as part of the attempt.
  connectionInfo->add(std::make_shared<ci::Duration>(durationMs(created_, WallClock::now())));
  connectionInfo->add(std::make_shared<ci::Type>(connectionType_));
  if (rendezvousStats_) {
    const asio::ip::address& device = rendezvousStats_->peerGlobalAddress;
    const bool known = device.is_v6() || !device.to_v4().is_unspecified();
    if (known) {
      if (const std::optional<asio::ip::address_v4> v4 = ipv4Form(device)) {
        connectionInfo->add(std::make_shared<ci::DeviceIp>(v4->to_uint()));
      }
    }
  }
  packet.addPayload(connectionInfo);

  // When encoding fails, `bytes_` and `length_` keep their initial empty values. The message is
  // posted all the same, and `handleMessage` logs and drops it.
  if (const std::shared_ptr<OBufferOwner> encoded = packet.encodedBuffer()) {
    const std::size_t size = encoded->used();
    // The message needs an array of its own that lasts through queueing, resolution and sending,
    // after the local packet is gone.
    std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
    if (size != 0) std::memcpy(copy.get(), encoded->begin(), size);
    bytes_ = std::move(copy);
    length_ = static_cast<std::uint32_t>(size);
  }
  // If the list has been destroyed the report is silently given up.
  if (const std::shared_ptr<AutomataList> list = automataList_.lock()) {
    list->enqueueMessage(shared_from_this());
  }
}

int StatisticsMessageClient::size() { return static_cast<int>(length_); }

std::shared_ptr<std::uint8_t[]> StatisticsMessageClient::bytes() { return bytes_; }

// ---- StatisticsAutomataClient

struct StatisticsAutomataClient::Resolver {
  // The header only declares this type, so code that creates or destroys `resolver_` has to stay
  // where the definition is visible.
  explicit Resolver(asio::io_context& io) : resolver(io) {}
  asio::ip::udp::resolver resolver;
};

// The member order matters: `ioService_` is declared first because resolver and socket are
// constructed on its io context.
StatisticsAutomataClient::StatisticsAutomataClient(Application* owner, const std::string& service)
    : Automata(owner, statisticsAutomataId()),
      ioService_(std::make_shared<TarvoIoService>("StatisticsAutomataClient")),
      resolver_(std::make_unique<Resolver>(ioService_->ioService())),
      socket_(std::make_unique<udp::socket>(ioService_->ioService())),
      service_(service) {
  socket_->setLogHandle(&tarvoLogHandle_);
  ioService_->start(1);
  error_code error;
  socket_->open(error);
  // The bind has to follow a successful open, since only then does `isIpv6` tell which family the
  // any address must have. A failure of either step does not stop the construction.
  if (!error) {
    error_code ignored;
    socket_->bind(anyUdpEndpoint(socket_->isIpv6()), ignored);
  }
}

std::shared_ptr<StatisticsAutomataClient> StatisticsAutomataClient::create(
    Application* owner, const std::string& service) {
  return std::shared_ptr<StatisticsAutomataClient>(new StatisticsAutomataClient(owner, service));
}

StatisticsAutomataClient::~StatisticsAutomataClient() {
  try {
    // Both objects refer to the io context inside `ioService_`, so they go before it is released.
    // An exception must not leave the destructor, hence the catch.
    resolver_.reset();
    socket_.reset();
  } catch (const std::exception& e) {
    TLOG(error) << "StatisticsAutomataClient: releasing resolver and socket failed: " << e.what();
  }
  // The last reference may go inside a completion on the automaton's own IO thread.
  framework_detail::releaseIoService(std::move(ioService_));
}

bool StatisticsAutomataClient::isTimedOut(Clock::time_point /*now*/) const { return false; }

void StatisticsAutomataClient::close() {
  // Waits for a worker that is handing this automaton a message.
  std::lock_guard<std::recursive_mutex> dispatch(dispatchLock());
  {
    // Held for the flag only, not during the cancelling and joining below. The dispatch lock is
    // always taken before this one here; keep that order.
    std::lock_guard<std::mutex> guard(closeLock_);
    if (closed_) return;
    closed_ = true;
  }
  try {
    // A pending resolution is completed with operation aborted. An exception here is only logged,
    // so the IO service is still stopped afterwards.
    resolver_->resolver.cancel();
    socket_->stop();
  } catch (const std::exception& e) {
    TLOG(error) << "StatisticsAutomataClient::close: " << e.what();
  }
  // On its own IO thread the service cannot be joined; the destructor releases it then.
  if (!framework_detail::runsOnIoService(*ioService_)) ioService_->stop();
  // The descriptor goes with the close, not with the automaton, which the list keeps for a
  // while (nothing starts on a stopped socket; a completion still queued only sees the error).
  error_code ignored;
  socket_->close(ignored);
}

void StatisticsAutomataClient::handleMessage(const std::shared_ptr<Message>& message) {
  std::shared_ptr<StatisticsMessageClient> statistics =
      std::dynamic_pointer_cast<StatisticsMessageClient>(message);
  if (!statistics) return;
  {
    std::lock_guard<std::mutex> guard(closeLock_);
    if (closed_) {
      TLOG(debug) << "Statistics client closed, statistics for " << statistics->host()
                  << " dropped";
      return;
    }
  }
  if (statistics->size() <= 0 || !statistics->bytes()) {
    // A packet that could not be encoded: an empty datagram would tell the server nothing.
    TLOG(error) << "Statistics packet for " << statistics->host() << " was not encoded, not sent";
    return;
  }
  TLOG(trace) << "Resolving host " << statistics->host();
  // Captured with the message, this keeps the automaton alive until the resolution has completed,
  // even if the list lets go of it.
  std::shared_ptr<StatisticsAutomataClient> self = shared_from_this();
  // `address_configured` asks for addresses only of the families this machine has configured, so a
  // host with IPv4 alone is not given IPv6 targets. The handler runs on the IO thread, not on the
  // calling worker.
  resolver_->resolver.async_resolve(
      statistics->host(), service_, asio::ip::udp::resolver::address_configured,
      [self, statistics](const error_code& error,
                         const asio::ip::udp::resolver::results_type& results) {
        if (error) {
          TLOG(error) << "Could not resolve host " << error.message();
          return;
        }
        TLOG(trace) << "resolved endpoint";
        // One queue is shared by all send steps of this message, in the resolver's order.
        auto endpoints = std::make_shared<EndpointQueue>();
        for (const auto& entry : results) endpoints->push_back(entry.endpoint());
        self->sendToNext(statistics, endpoints);
      });
}

void StatisticsAutomataClient::sendToNext(const std::shared_ptr<StatisticsMessageClient>& message,
                                          const std::shared_ptr<EndpointQueue>& endpoints) {
  if (!message || !endpoints || endpoints->empty()) {
    TLOG(error) << "Failed to send statistics message";
    return;
  }
  // The address is removed before its send, so a failure moves on. With A and B queued, A is tried
  // while B remains; if A fails, `onSent` finds B, and if B fails too it finds the queue empty and
  // logs the last error.
  const UdpAddress target = endpoints->front();
  endpoints->pop_front();
  const std::shared_ptr<std::uint8_t[]> bytes = message->bytes();
  const int size = message->size();
  std::shared_ptr<StatisticsAutomataClient> self = shared_from_this();
  // Only a raw pointer goes to the socket. The array lives on because the handler holds the
  // message, whose `bytes_` owns it, so `bytes_` must not be replaced while a send is pending.
  socket_->asyncSendTo(bytes.get(), size > 0 ? static_cast<std::size_t>(size) : 0, target,
                       [self, message, endpoints](const error_code& error, std::size_t) {
                         self->onSent(error, message, endpoints);
                       });
}

void StatisticsAutomataClient::onSent(const error_code& error,
                                      const std::shared_ptr<StatisticsMessageClient>& message,
                                      const std::shared_ptr<EndpointQueue>& endpoints) {
  // Success means the system took the datagram, not that it arrived. The remaining addresses are
  // dropped with the handler.
  if (!error) return;
  if (!endpoints->empty()) {
    sendToNext(message, endpoints);
    return;
  }
  TLOG(error) << "No more endpoints to try, the last error is " << error.message()
              << " msg length: " << message->size();
}

StatisticsAutomataClient::UdpAddress StatisticsAutomataClient::localEndpoint() const {
  // A failed query is not reported; the caller gets just the address the socket returns.
  error_code ignored;
  return socket_->localEndpoint(ignored);
}

}  // namespace tarvo
