/*
 * Builds a complete test environment around a simulated device and runs it until stopped. Start-up
 * brings up the device, the STUN server and the relays first, because the base station's answers
 * announce their addresses. When the base station accepts a session, it passes the keys to the
 * device, which opens a socket, begins its side of the rendezvous and returns the endpoints for
 * the answer. Data then arrives over the direct socket or a relay, and all of these paths end in
 * the same per-session data phase, where answers are counted. One mutex guards the session list
 * and counters, and its condition variable wakes waiting tests. Shutdown stops the callers before
 * the device they call into.
 */
#include "world/device_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/endpoint.h"
#include "base_station/test_identities.h"
#include "comm/framing/rendezvous.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "crypto/certificaterootstore.h"
#include "device/data_phase.h"
#include "device/discovery_responder.h"
#include "device/fake_device.h"
#include "device/local_connect_responder.h"
#include "gateway/fake_gateway.h"
#include "gateway/fake_gateway_ws.h"
#include "netns/namespace_turnserver.h"
#include "netns/nat_network.h"
#include "streaming/stream_peer.h"
#include "stun/stun_double.h"
#include "util/udp_socket.h"

namespace tarvo::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

// An IO service with one worker of its own, for the device's sockets on loopback.
class IoThread {
 public:
  // The members are declared in the order they are needed: the thread enters run at once, so the
  // service and the work guard must already exist. Without the guard, run would return as soon as
  // the queue was empty.
  IoThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    // Dropping the guard alone would still let run wait for pending operations; stop makes it
    // return without them. The join must finish before the service is destroyed, so this object
    // must not be destroyed on its own worker.
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A socket of `type` bound to `address` (IPv4 or IPv6) on a free port, that port in `port`;
// -1 when the system refused.
int boundSocket(int type, const boost::asio::ip::address& address, std::uint16_t& port) {
  // Port 0 asks the system to pick a free port, which getsockname reads back below.
  const boost::asio::ip::udp::endpoint wanted(address, 0);
  const int fd = ::socket(wanted.protocol().family(), type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Large enough for either address family; the family the system filled in decides which port
  // field is read.
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (::bind(fd, wanted.data(), static_cast<socklen_t>(wanted.size())) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return fd;
}

// A TCP socket bound to `address` and a free port but not listening: connects are refused.
int refusingTcpSocket(const boost::asio::ip::address& address, std::uint16_t& port) {
  // The caller must keep the descriptor open for as long as the refusal is needed, since closing
  // it frees the port for others.
  return boundSocket(SOCK_STREAM, address, port);
}

// `count` UDP ports free on `address` now (the sockets are closed again).
std::vector<std::uint16_t> freeUdpPorts(const boost::asio::ip::address& address, int count) {
  // The sockets stay open until the whole set is collected, so the system cannot hand out the same
  // port twice. When a bind fails the list comes back shorter than `count`, which the caller has
  // to check.
  std::vector<int> fds;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    std::uint16_t port = 0;
    const int fd = boundSocket(SOCK_DGRAM, address, port);
    if (fd < 0) break;
    fds.push_back(fd);
    ports.push_back(port);
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The caller makes sure that four
// bytes are there.
std::uint32_t readU32(const std::uint8_t* at) {
  return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
         (static_cast<std::uint32_t>(at[2]) << 8) | static_cast<std::uint32_t>(at[3]);
}

}  // namespace

// ---- the device: one direct-path socket per session, and the data phase of every path

struct DeviceWorld::Device {
  // The values index Entry::counts, and `sessions` reads those slots by number, so the order must
  // stay udp 0, tcp 1, websocket 2.
  enum class Path { udp, tcp, websocket };

  // The state of one session. `done`, `ok`, `winner` and `counts` change under the device's
  // mutex_, while `serve` serialises the data phase. The two locks are taken in the order `serve`,
  // then mutex_.
  struct Entry {
    BaseStationKeys keys;
    IpxInfo ipx;
    std::shared_ptr<CryptoHelper> crypto;
    std::unique_ptr<DataPhase> phase;
    std::shared_ptr<udp::socket> socket;
    std::shared_ptr<Rendezvous> rendezvous;
    // Set only when the rendezvous succeeded; data on the direct path is received and sent through
    // this socket.
    std::shared_ptr<udp::socket> winner;
    std::mutex serve;  // one packet at a time through the data phase
    bool done = false;
    bool ok = false;
    int counts[3] = {0, 0, 0};
  };

  Device(NatNetwork* network, std::uint8_t flags) : network_(network), flags_(flags) {}

  // Without a network the device gets a plain loopback worker; otherwise its worker lives in host
  // B's namespace. Exactly one of the two services exists afterwards, and `io` and `call` choose
  // by that.
  bool start(std::string* error) {
    if (network_ == nullptr) {
      local_ = std::make_unique<IoThread>();
      return true;
    }
    namespace_ = std::make_unique<NamespaceIoService>(network_->hostB(), 1);
    return namespace_->ok(error);
  }

  boost::asio::io_context& io() { return namespace_ ? namespace_->io() : local_->io(); }

  // Runs `function` on the device's worker (inside host B in the network layout).
  template <class Function>
  auto call(Function function) -> decltype(function()) {
    if (namespace_) return namespace_->call(std::move(function));
    using Result = decltype(function());
    // Shared, so the task outlives the queueing and its result or exception reaches the waiting
    // caller through the future.
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(function));
    std::future<Result> result = task->get_future();
    boost::asio::post(local_->io(), [task] { (*task)(); });
    // Blocks until the worker has run the task. On loopback, calling this from the worker itself
    // would deadlock, because the task would queue behind the caller that waits for it.
    return result.get();
  }

  // A session's keys: the device side's endpoints for the answer. A repeated CP_CONN_SP of
  // the same session gets the same endpoints.
  IpxInfo onKeys(const BaseStationKeys& keys) {
    {
      // Sessions are matched by the whole Nsi. A repeated request returns the stored endpoints and
      // opens no second socket, so a client that resends sees a stable answer.
      std::lock_guard<std::mutex> guard(mutex_);
      for (const auto& entry : entries_) {
        if (entry->keys.nsi == keys.nsi) return entry->ipx;
      }
    }
    auto entry = std::make_shared<Entry>();
    entry->keys = keys;
    std::shared_ptr<CryptoContext> context = makeDeviceCryptoContext(keys);
    // No context means no session: the caller gets an empty IpxInfo and nothing is added to the
    // list.
    if (!context) return IpxInfo();
    entry->crypto = std::make_shared<CryptoHelper>(context, keys.nsi, keys.version);
    entry->phase = std::make_unique<DataPhase>(entry->crypto);
    const int behaviour = streamBehaviour_.load();
    // A negative value means no test has chosen a behaviour, so the data phase keeps its own.
    if (behaviour >= 0) entry->phase->setStreamBehaviour(static_cast<PeerBehaviour>(behaviour));
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (answerMaker_) entry->phase->setAnswerMaker(answerMaker_);
    }
    // The rendezvous belongs to the entry, so its callback holds only a weak pointer; a strong one
    // would form a cycle and keep both alive.
    std::weak_ptr<Entry> weak = entry;
    // The mutex is not held across this call: `concluded` takes it on the worker, and this thread
    // is waiting for that worker. Capturing `entry` by reference is fine because the call returns
    // only after the lambda has run.
    call([this, &entry, weak] {
      entry->socket = std::make_shared<udp::socket>(io());
      // A true result is an error. The session is still listed, with empty endpoints and no
      // rendezvous, so relays can serve it.
      if (entry->socket->openIpv4()) return;
      boost::system::error_code error;
      const std::uint16_t port = entry->socket->localEndpoint(error).port();
      if (network_ == nullptr) {
        // There is no NAT on loopback, so the private and the public endpoint are the same.
        const UdpEndpoint own(boost::asio::ip::address_v4::loopback(), port);
        entry->ipx = IpxInfo(own, own, flags_);
      } else {
        // The private endpoint is host B's own address and the public one is the NAT's outer
        // address, both announced with the socket's local port.
        entry->ipx = IpxInfo(UdpEndpoint(NatNetwork::hostBAddress(), port),
                             UdpEndpoint(network_->hostBPublic(), port), flags_);
      }
      // On loopback a total loss keeps the device deaf on UDP, rendezvous included.
      if (network_ == nullptr && loss_.load() >= 100) return;
      // Skipped on total loss, so `rendezvousDone` stays false for that session while the relay
      // paths still find it in the list.
      entry->rendezvous = std::make_shared<Rendezvous>("device", entry->keys.nsi.sp);
      entry->rendezvous->start(
          entry->socket, entry->ipx, entry->keys.clientIpx,
          [this, weak](const boost::system::error_code& outcome) { concluded(weak, outcome); });
    });
    std::lock_guard<std::mutex> guard(mutex_);
    // Added only once the endpoints are set, so a thread woken by the notification finds a session
    // it can read.
    entries_.push_back(entry);
    changed_.notify_all();
    return entry->ipx;
  }

  // Runs when the rendezvous ends, whether it succeeded or not. A failed one is recorded as done
  // but not ok, and no receive loop starts for it.
  void concluded(const std::weak_ptr<Entry>& weak, const boost::system::error_code& outcome) {
    std::shared_ptr<Entry> entry = weak.lock();
    if (!entry) return;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      entry->done = true;
      entry->ok = !outcome;
      if (entry->ok) entry->winner = entry->rendezvous->winnerSocket();
      changed_.notify_all();
    }
    // The mutex is already released here, so the data phase is never entered from this method with
    // it held. The stream sender is set before the first receive, so streams opened by the first
    // packet can already send.
    if (entry->ok && entry->winner) {
      // The device's streams send between received packets too (timers, completions): on the
      // device's worker, out of the winning socket.
      boost::asio::io_context* context = &io();
      std::shared_ptr<udp::socket> socket = entry->winner;
      entry->phase->setStreamSender([context, socket](const UdpEndpoint& to, const Bytes& bytes) {
        // The send happens later on the worker, when the caller's bytes may be gone. The copy is
        // also held by the completion handler, because asyncSendTo needs the buffer until then.
        auto copy = std::make_shared<Bytes>(bytes);
        boost::asio::post(*context, [socket, copy, to] {
          socket->asyncSendTo(copy->data(), copy->size(), to,
                              [copy](const boost::system::error_code&, std::size_t) {});
        });
        // Means that the send was queued, not that it succeeded.
        return true;
      });
      receive(entry, entry->winner);
    }
  }

  void receive(const std::shared_ptr<Entry>& entry, const std::shared_ptr<udp::socket>& socket) {
    // One receive is outstanding at a time, each with its own buffer and sender address kept alive
    // by the handler. 65536 bytes hold the largest possible UDP datagram.
    auto buffer = std::make_shared<Bytes>(65536);
    auto from = std::make_shared<UdpEndpoint>();
    // A pending receive keeps the socket alive but not the session, so a session dropped by `stop`
    // can be destroyed.
    std::weak_ptr<Entry> weak = entry;
    socket->asyncReceiveFrom(
        buffer->data(), buffer->size(), *from,
        [this, weak, socket, buffer, from](const boost::system::error_code& error, std::size_t n) {
          std::shared_ptr<Entry> entry = weak.lock();
          // An error ends the loop, since nothing starts another receive. Closing the socket in
          // `stop` arrives here as such an error.
          if (error || !entry) return;
          // Late rendezvous packets are not the data phase's.
          const bool rendezvous =
              n >= 16 && Packet(buffer->data(), n, Endpoint(*from)).type() == PacketType::U_CONNECT;
          // The rendezvous test comes first, so those packets are neither dropped by the simulated
          // loss nor use up a random number.
          if (!rendezvous && !dropped()) {
            const Bytes datagram(buffer->begin(), buffer->begin() + static_cast<long>(n));
            serve(*entry, datagram, *from, Path::udp,
                  [socket](const UdpEndpoint& to, const Bytes& bytes) {
                    // Copied for the same reason as in `concluded`: the send completes after this
                    // callback has returned.
                    auto copy = std::make_shared<Bytes>(bytes);
                    socket->asyncSendTo(copy->data(), copy->size(), to,
                                        [copy](const boost::system::error_code&, std::size_t) {});
                    return true;
                  });
          }
          receive(entry, socket);
        });
  }

  bool dropped() {
    const int percent = loss_.load();
    if (percent <= 0) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    // With 30 percent, remainders 0 to 29 are lost and 30 to 99 pass; 100 loses everything. The
    // mutex guards the generator, whose state changes with each draw.
    return static_cast<int>(random_() % 100) < percent;
  }

  // A packet that came over a relay: the session is found by the Nsi's first two parts.
  // `later` sends for the device's streams between packets.
  void serveRelay(const Bytes& packet, Path path, const DataPhase::Sender& send,
                  DataPhase::Sender later) {
    // The session lookup needs the first eight bytes: `cp` in bytes 0 to 3 and `sp` in bytes 4 to
    // 7. Shorter packets, and those of unknown sessions, are ignored without an answer.
    if (packet.size() < 8) return;
    const std::uint32_t cp = readU32(packet.data());
    const std::uint32_t sp = readU32(packet.data() + 4);
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const auto& candidate : entries_) {
        if (candidate->keys.nsi.cp == cp && candidate->keys.nsi.sp == sp) entry = candidate;
      }
    }
    if (!entry) return;
    // Set before the packet is handled, so that a stream it opens already has a way to send over
    // this relay after the callback has ended.
    entry->phase->setStreamSender(std::move(later));
    // A relay packet has no UDP source, so an empty endpoint is passed; the relay senders ignore
    // the destination they are given.
    serve(*entry, packet, UdpEndpoint(), path, send);
  }

  void setStreamBehaviour(PeerBehaviour behaviour) {
    // Stored first for sessions created later, then applied to the present ones.
    streamBehaviour_ = static_cast<int>(behaviour);
    for (const auto& entry : snapshot()) entry->phase->setStreamBehaviour(behaviour);
  }

  void resetStreams() {
    for (const auto& entry : snapshot()) {
      // A session that has no stream peer is skipped.
      if (StreamPeer* peer = entry->phase->streamPeer()) peer->shutdown();
    }
  }

  std::size_t streamBytesReceived(std::uint16_t tag) const {
    std::size_t total = 0;
    for (const auto& entry : snapshot()) {
      if (StreamPeer* peer = entry->phase->streamPeer()) total += peer->receivedCount(tag);
    }
    return total;
  }

  // Copies the shared pointers, so callers can work on the data phases without holding the mutex
  // while the entries stay alive.
  std::vector<std::shared_ptr<Entry>> snapshot() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }

  // Common end of the three paths. A packet counts for its path only if it raised the data phase's
  // answer count: 4 before and 5 after adds one, while an unchanged number adds nothing.
  void serve(Entry& entry, const Bytes& datagram, const UdpEndpoint& from, Path path,
             const DataPhase::Sender& send) {
    std::lock_guard<std::mutex> serial(entry.serve);
    const int before = entry.phase->answered();
    entry.phase->handle(datagram, from, send);
    if (entry.phase->answered() > before) {
      // Taken only after `handle` has returned, so answering and sending do not block threads that
      // read the records.
      std::lock_guard<std::mutex> guard(mutex_);
      ++entry.counts[static_cast<int>(path)];
      ++answered_;
      changed_.notify_all();
    }
  }

  // Copies the records under the mutex, so the result stays valid after the device has stopped or
  // gone on.
  std::vector<Session> sessions() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Session> all;
    for (const auto& entry : entries_) {
      Session session;
      session.keys = entry->keys;
      session.deviceIpx = entry->ipx;
      session.rendezvousDone = entry->done;
      session.rendezvousOk = entry->ok;
      session.udpRequests = entry->counts[0];
      session.tcpRequests = entry->counts[1];
      session.websocketRequests = entry->counts[2];
      session.rejected = entry->phase->rejected();
      session.controlCodes = entry->phase->controlCodes();
      all.push_back(std::move(session));
    }
    return all;
  }

  template <class Predicate>
  bool waitUntil(std::chrono::milliseconds limit, Predicate predicate) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return predicate(); });
  }

  void stop() {
    // Both services are gone after the first call, so a repeated stop returns here.
    if (!local_ && !namespace_) return;
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Work from a copy, because the worker may need the mutex in `concluded` while this thread
      // waits in `call`.
      entries = entries_;
    }
    // Closed on the worker, so no completion runs beside the close.
    call([&entries] {
      for (const auto& entry : entries) {
        if (entry->rendezvous) entry->rendezvous->stop();
        boost::system::error_code ignored;
        if (entry->winner) entry->winner->close(ignored);
        if (entry->socket) entry->socket->close(ignored);
      }
      return 0;
    });
    // The rendezvous' timers must go while their IO service still exists.
    entries.clear();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      entries_.clear();
    }
    namespace_.reset();
    local_.reset();
  }

  NatNetwork* network_;
  std::uint8_t flags_;
  std::unique_ptr<IoThread> local_;
  std::unique_ptr<NamespaceIoService> namespace_;
  // Guards the session list, the outcome fields and counts of the entries, the answer maker, the
  // random generator and the total of answers.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Entry>> entries_;
  // Atomic because tests set it from their own thread while the worker reads it for each datagram.
  std::atomic<int> loss_{0};
  std::atomic<int> streamBehaviour_{-1};  // -1: the data phase's default
  DataPhase::AnswerMaker answerMaker_;    // for every session, current and later

  void setAnswerMaker(const DataPhase::AnswerMaker& maker) {
    // The mutex covers both the stored maker and the loop, so the listed sessions all get the same
    // one when two threads set it at once.
    std::lock_guard<std::mutex> guard(mutex_);
    answerMaker_ = maker;
    for (const auto& entry : entries_) entry->phase->setAnswerMaker(maker);
  }
  // The fixed seed makes the sequence of draws the same in each run.
  std::minstd_rand random_{12345};
  int answered_ = 0;
};

// ---- the public router's side in the network layout

struct DeviceWorld::Public {
  // Null on loopback, where the other member is not started either.
  std::unique_ptr<NamespaceIoService> io;
  NamespaceTurnserver stun;
};

namespace {

// Runs `function` inside the public router's namespace when there is one.
template <class Function>
auto onPublic(const std::unique_ptr<NamespaceIoService>& io, Function function)
    -> decltype(function()) {
  // On Linux a socket belongs to the network namespace of the thread that creates it, so the
  // listeners must be opened on the router's worker. On loopback the function simply runs on the
  // calling thread.
  if (io) return io->call(std::move(function));
  return function();
}

}  // namespace

DeviceWorld::DeviceWorld(DeviceWorldOptions options) : options_(std::move(options)) {
  // The default must be filled in before the next step, which takes the first address as the name
  // when no `spId` is given.
  if (options_.addresses.empty()) {
    options_.addresses = {options_.network ? NatNetwork::serverAddress1().to_string()
                                           : std::string("127.0.0.1")};
  }
  spId_ = options_.spId.empty() ? options_.addresses.front() : options_.spId;
}

DeviceWorld::~DeviceWorld() { stop(); }

bool DeviceWorld::start(std::string* error) {
  // Each failed step ends here: the peers already started are stopped again, so the caller has
  // nothing to clean up.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    stop();
    return false;
  };
  NatNetwork* network = options_.network;
  const std::string serverAddress = options_.addresses.front();
  // Throws when the text is not an IP address, so `addresses` takes literal addresses and not host
  // names.
  const auto serverIp = boost::asio::ip::make_address(serverAddress);
  // The gateway payload carries an IPv4 endpoint only: the TCP gateway (or its refusing port)
  // is on the first IPv4 address, loopback for a base station on IPv6 addresses only.
  std::string tcpAddress = "127.0.0.1";
  for (const auto& address : options_.addresses) {
    if (boost::asio::ip::make_address(address).is_v4()) {
      tcpAddress = address;
      break;
    }
  }
  const auto tcpIp = boost::asio::ip::make_address(tcpAddress);

  identities_ = std::make_unique<TestIdentities>();
  switch (options_.certificate) {
    case ServerCertificate::trusted:
    case ServerCertificate::none:
      serverCertificate_ = identities_->issue(spId_, true);
      break;
    case ServerCertificate::wrongName:
      serverCertificate_ = identities_->issue("other." + spId_, true);
      break;
    case ServerCertificate::untrusted:
      serverCertificate_ = identities_->issue(spId_, false);
      break;
  }

  // Created in both layouts, because the steps below pass its `io` to `onPublic` even when it is
  // null.
  public_ = std::make_unique<Public>();
  if (network) {
    public_->io = std::make_unique<NamespaceIoService>(network->publicSide(), 1);
    std::string reason;
    if (!public_->io->ok(&reason)) return fail("public router: " + reason);
  }

  // Comes before the gateways and the base station, whose callbacks use it without a check.
  device_ = std::make_unique<Device>(network, options_.deviceNatFlags);
  {
    std::string reason;
    if (!device_->start(&reason)) return fail("device: " + reason);
  }

  // STUN server.
  if (network) {
    std::string reason;
    if (!public_->stun.start(network->publicSide(), NatNetwork::serverAddress1(),
                             NatNetwork::serverAddress2(), &reason)) {
      return fail("STUN server: " + reason);
    }
    announcedStun_ = public_->stun.primary();
  } else {
    stun_ = std::make_unique<StunDouble>();
    announcedStun_ = stun_->endpoint();
  }
  // Replaces only what is announced; the world's own STUN server keeps running.
  if (options_.announcedStunServer) announcedStun_ = *options_.announcedStunServer;

  // TCP gateway: the device side of the relay, under the base station's identity.
  std::uint16_t tcpPort = 0;
  // The port has three outcomes: the gateway's own port when it is up, a refusing port when it is
  // offered but down, and 0 when it is not offered.
  if (options_.offerTcpGateway && options_.tcpGatewayUp) {
    tcpGateway_ =
        std::make_unique<test::FakeGateway>(test::FakeGateway::Mode::device, serverCertificate_);
    tcpGateway_->setClientCertificate(identities_->client);
    tcpGateway_->setDataCallback([this](test::FakeGateway::Leg& leg, const Bytes& packet) {
      test::FakeGateway* gateway = tcpGateway_.get();
      // The immediate sender may use the leg itself, as it runs during this callback. The later
      // one keeps the gateway and the leg's index, because the leg may be gone when a stream
      // sends.
      const int index = leg.index();
      device_->serveRelay(
          packet, Device::Path::tcp,
          [&leg](const UdpEndpoint&, const Bytes& bytes) { return leg.write(bytes); },
          [gateway, index](const UdpEndpoint&, const Bytes& bytes) {
            return gateway->send(index, bytes);
          });
    });
    if (!onPublic(public_->io, [&] { return tcpGateway_->start(tcpAddress); })) {
      return fail("TCP gateway does not listen");
    }
    tcpPort = tcpGateway_->port();
  } else if (options_.offerTcpGateway) {
    // The descriptor stays open until `stop`, so no other process can take the port and accept the
    // connection.
    refusingFd_ = onPublic(public_->io, [&] { return refusingTcpSocket(tcpIp, tcpPort); });
    if (refusingFd_ < 0) return fail("no refusing TCP port");
  }
  announcedTcp_ = boost::asio::ip::tcp::endpoint(tcpIp, tcpPort);
  if (options_.announcedTcpGateway) {
    announcedTcp_ = boost::asio::ip::tcp::endpoint(options_.announcedTcpGateway->address(),
                                                   options_.announcedTcpGateway->port());
  }

  // Web-socket gateway.
  if (options_.offerWebsocketGateway) {
    websocketGateway_ = std::make_unique<test::FakeGatewayWs>();
    websocketGateway_->setDataCallback(
        [this](int, const Bytes& packet, const test::FakeGatewayWs::Reply& reply) {
          // The same split as for the TCP gateway: the immediate sender borrows `reply`, and the
          // one for later sends owns a copy.
          device_->serveRelay(
              packet, Device::Path::websocket,
              [&reply](const UdpEndpoint&, const Bytes& bytes) { return reply(bytes); },
              [reply](const UdpEndpoint&, const Bytes& bytes) { return reply(bytes); });
        });
    if (!onPublic(public_->io, [&] { return websocketGateway_->start(serverAddress); })) {
      return fail("web-socket gateway does not listen");
    }
    announcedWs_ = websocketGateway_->url();
  }
  if (options_.announcedWebsocketUrl) announcedWs_ = *options_.announcedWebsocketUrl;

  // Base station.
  FakeBaseStationOptions station;
  station.certificate = serverCertificate_;
  station.noCertificate = options_.certificate == ServerCertificate::none;
  station.codes = options_.dataCodes;
  station.ep = announcedStun_;
  // An announced endpoint is sent even when the world offers no gateway of its own, which allows a
  // test to announce a relay alone.
  station.sendGateway = options_.offerTcpGateway || options_.announcedTcpGateway.has_value();
  station.gateway = UdpEndpoint(announcedTcp_.address(), announcedTcp_.port());
  station.gatewayId = options_.gatewayId;
  if (options_.offerWebsocketGateway || options_.announcedWebsocketUrl) {
    station.websocketUrl = announcedWs_;
  }
  station.capabilityBits = options_.capabilityBits;
  // Links the base station to the device: the endpoints returned here go into the answer to the
  // client.
  station.onKeys = [this](const BaseStationKeys& keys, IpxInfo& deviceIpx) {
    deviceIpx = device_->onKeys(keys);
  };
  baseStation_ = std::make_unique<FakeBaseStation>(station);
  bool started = false;
  // The ports are probed and closed again before the base station binds them, so another process
  // may take one in between. They are also probed on the first address only, and may be in use on
  // another. A new set is tried up to five times.
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    ports_ =
        onPublic(public_->io, [&] { return freeUdpPorts(serverIp, options_.portsPerAddress); });
    if (static_cast<int>(ports_.size()) != options_.portsPerAddress) continue;
    std::vector<UdpEndpoint> bindings;
    // Each address gets the same ports: two addresses with two ports each make four bindings.
    for (const std::string& address : options_.addresses) {
      for (std::uint16_t port : ports_) {
        bindings.emplace_back(boost::asio::ip::make_address(address), port);
      }
    }
    started = onPublic(public_->io, [&] { return baseStation_->start(bindings); });
    // A failed start may have bound some of the ports, so the next attempt begins with a fresh
    // object and the same options.
    if (!started) baseStation_ = std::make_unique<FakeBaseStation>(station);
  }
  if (!started) return fail("base station does not bind its UDP ports");
  if (options_.websocketFront &&
      !onPublic(public_->io, [&] { return baseStation_->startWebsocket(serverAddress); })) {
    return fail("base station's web socket does not listen");
  }

  // LAN responders.
  if (options_.lan && !network) {
    // Created first because its port goes into the discovery settings. The responder is attached
    // before the device starts, so the first request already finds it.
    localConnect_ = std::make_unique<LocalConnectResponder>("127.0.0.1");
    DiscoveryResponder::Settings settings;
    settings.address = 0x7F000001;
    settings.port = localConnect_->endpoint().port();
    discovery_ = std::make_unique<DiscoveryResponder>(settings);
    lanDevice_ = std::make_unique<FakeDevice>(0, "127.0.0.1");
    discovery_->attach(*lanDevice_);
    if (!lanDevice_->start()) return fail("LAN device: " + lanDevice_->lastError());
  }
  return true;
}

// Can be called at any stage of start-up and more than once, since each peer is checked first. The
// certificates and announced values remain readable afterwards.
void DeviceWorld::stop() {
  if (lanDevice_) lanDevice_->stop();
  lanDevice_.reset();
  discovery_.reset();
  localConnect_.reset();
  if (baseStation_) baseStation_->stop();
  if (websocketGateway_) websocketGateway_->stop();
  if (tcpGateway_) tcpGateway_->stop();
  // The gateways and the base station call into the device: it goes after them.
  if (device_) device_->stop();
  // The device's stream senders hold plain pointers to the TCP gateway, so the gateways are
  // destroyed only after the device has dropped its sessions.
  baseStation_.reset();
  websocketGateway_.reset();
  tcpGateway_.reset();
  device_.reset();
  stun_.reset();
  if (public_) public_->stun.stop();
  public_.reset();
  if (refusingFd_ >= 0) ::close(refusingFd_);
  // Cleared so that a second stop cannot close a descriptor number the system has since given to
  // something else.
  refusingFd_ = -1;
}

// The identities are created in `start`, so this and the other certificate getters that use them
// need a world that was started.
std::shared_ptr<Certificate> DeviceWorld::clientCertificate() const { return identities_->client; }

std::shared_ptr<Certificate> DeviceWorld::issueClientCertificate(const std::string& email) const {
  return identities_->issue(email, true, email);
}

CertificateRootStore& DeviceWorld::roots() const { return *identities_->roots; }

std::shared_ptr<Certificate> DeviceWorld::rootCertificate() const { return identities_->root; }

std::vector<UdpEndpoint> DeviceWorld::baseStationEndpoints() const {
  return baseStation_ ? baseStation_->endpoints() : std::vector<UdpEndpoint>();
}

std::vector<std::uint16_t> DeviceWorld::baseStationPorts() const { return ports_; }

std::string DeviceWorld::handshakeUrl() const {
  return baseStation_ ? baseStation_->websocketUrl("/handshake") : std::string();
}

std::uint16_t DeviceWorld::handshakePort() const {
  return baseStation_ ? baseStation_->websocketPort() : 0;
}

UdpEndpoint DeviceWorld::stunServer() const { return announcedStun_; }

boost::asio::ip::tcp::endpoint DeviceWorld::tcpGateway() const { return announcedTcp_; }

std::string DeviceWorld::websocketGatewayUrl() const { return announcedWs_; }

// Gives three lines, the last depending on whether the web-socket front is up. Ports 5001 and 5002
// give controllerUDPPorts=5001,5002. The STUN line carries the address without its port.
std::vector<std::string> DeviceWorld::configurationLines() const {
  std::ostringstream ports;
  for (std::size_t i = 0; i < ports_.size(); ++i) ports << (i ? "," : "") << ports_[i];
  std::vector<std::string> lines = {"controllerUDPPorts=" + ports.str(),
                                    "stunServerDNS=" + announcedStun_.address().to_string()};
  if (handshakePort() != 0) {
    lines.push_back("websocketHandshakePort=" + std::to_string(handshakePort()));
  } else {
    lines.push_back("disableWebsocketHandshake=1");
  }
  return lines;
}

std::uint16_t DeviceWorld::discoveryPort() const { return lanDevice_ ? lanDevice_->port() : 0; }

UdpEndpoint DeviceWorld::localConnectEndpoint() const {
  return localConnect_ ? localConnect_->endpoint() : UdpEndpoint();
}

// Acts on peers that `start` creates, so it must be called after it. The device keeps its copy for
// later sessions.
void DeviceWorld::setAnswerMaker(DataPhase::AnswerMaker maker) {
  if (device_) device_->setAnswerMaker(maker);
  if (localConnect_) localConnect_->setAnswerMaker(std::move(maker));
}

void DeviceWorld::setSilent(bool silent) {
  // The base station is used without a check here and in the next three knobs, so they need a
  // started world.
  baseStation_->update([silent](FakeBaseStationOptions& o) { o.silent = silent; });
}

void DeviceWorld::notifyOnRequire(std::optional<std::uint32_t> code) {
  baseStation_->update([code](FakeBaseStationOptions& o) {
    // Clearing first means that nullopt returns to normal answers, and a new code replaces the old
    // one. The notification carries an empty payload.
    o.notifyRequire.reset();
    if (code) o.notifyRequire.emplace(*code, std::vector<std::uint8_t>());
  });
}

void DeviceWorld::notifyOnConnect(std::optional<std::uint32_t> code) {
  baseStation_->update([code](FakeBaseStationOptions& o) {
    o.notifyConnect.reset();
    if (code) o.notifyConnect.emplace(*code, std::vector<std::uint8_t>());
  });
}

void DeviceWorld::setAnswerCopies(int copies) {
  baseStation_->update([copies](FakeBaseStationOptions& o) { o.answerCopies = copies; });
}

bool DeviceWorld::setDeviceUdpLoss(int percent) {
  // In a network the loss is applied on the router and the result tells whether that worked; on
  // loopback storing the number cannot fail.
  if (options_.network) return options_.network->setLoss(percent);
  device_->loss_ = percent;
  return true;
}

void DeviceWorld::stopTcpGateway() {
  // The object is kept, because stream senders may still point to it and the announced address
  // must not change.
  if (tcpGateway_) tcpGateway_->stop();
}

void DeviceWorld::setStreamBehaviour(PeerBehaviour behaviour) {
  if (device_) device_->setStreamBehaviour(behaviour);
  if (localConnect_) localConnect_->setStreamBehaviour(behaviour);
}

void DeviceWorld::resetStreams() {
  if (device_) device_->resetStreams();
  if (!localConnect_) return;
  // The shared pointer keeps the data phase alive while its stream peer, a plain pointer, is in
  // use.
  if (std::shared_ptr<DataPhase> phase = localConnect_->dataPhase()) {
    if (StreamPeer* peer = phase->streamPeer()) peer->shutdown();
  }
}

std::size_t DeviceWorld::streamBytesReceived(std::uint16_t tag) const {
  // The LAN data phase is separate from the device's sessions, so its bytes are added on top.
  std::size_t total = device_ ? device_->streamBytesReceived(tag) : 0;
  if (!localConnect_) return total;
  if (std::shared_ptr<DataPhase> phase = localConnect_->dataPhase()) {
    if (StreamPeer* peer = phase->streamPeer()) total += peer->receivedCount(tag);
  }
  return total;
}

DeviceWorld::RequestCounts DeviceWorld::count(std::uint8_t type) const {
  RequestCounts counts;
  if (!baseStation_) return counts;
  for (const FakeBaseStation::Received& received : baseStation_->received()) {
    if (received.type != type) continue;
    // A non-negative value marks a request that came over a web socket. Only UDP requests have a
    // local socket to be counted under.
    if (received.websocket >= 0) {
      ++counts.websocket;
    } else {
      ++counts.udp;
      ++counts.perEndpoint[received.local];
    }
  }
  return counts;
}

DeviceWorld::RequestCounts DeviceWorld::cpReqSp() const { return count(11); }

DeviceWorld::RequestCounts DeviceWorld::cpConnSp() const { return count(12); }

std::vector<DeviceWorld::Session> DeviceWorld::sessions() const {
  return device_ ? device_->sessions() : std::vector<Session>();
}

bool DeviceWorld::waitForSession(std::chrono::milliseconds limit) const {
  // The list is read directly because `waitUntil` already holds the mutex. Without a device the
  // result is false at once.
  return device_ && device_->waitUntil(limit, [&] { return !device_->entries_.empty(); });
}

bool DeviceWorld::waitForAnswered(int count, std::chrono::milliseconds limit) const {
  // Compares with the total since the start, not since this call: after three answers, waiting for
  // two more takes a `count` of 5.
  return device_ && device_->waitUntil(limit, [&] { return device_->answered_ >= count; });
}

int DeviceWorld::answeredRequests() const {
  if (!device_) return 0;
  std::lock_guard<std::mutex> guard(device_->mutex_);
  return device_->answered_;
}

}  // namespace tarvo::testing
