/*
 * Moves packets as single UDP datagrams to one peer, either a device whose address is given at
 * creation or a remote peer found by a rendezvous. In the remote case trConnect runs the
 * rendezvous, and onRendezvous replaces `socket_` and `peer_` with the pair that won. lock_ guards
 * `closed_` and the rendezvous pointer, stateLock_ guards the socket, peer, state and statistics.
 * Where both are needed lock_ comes first, so nothing may take lock_ while holding stateLock_.
 */
#include "comm/framing/transceiver_udp.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/endpoint.h"
#include "base/log.h"
#include "comm/framing/rendezvous.h"
#include "comm/packet/logutil.h"
#include "comm/packet/packet.h"
#include "comm/packet/rendezvous_stats.h"
#include "util/address_util.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"
#include "util/udp_socket.h"

TARVO_LOG_MODULE(TRANSCEIVE)

namespace tarvo {

namespace {

using boost::system::error_code;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

const UdpEndpoint kUnspecified(boost::asio::ip::address_v4::any(), 0);

}  // namespace

TransceiverUDP::TransceiverUDP(const std::string& name, bool tagged, bool local,
                               std::uint32_t spNsi)
    : Transceiver(tagged, name),
      local_(local),
      spNsi_(spNsi),
      sender_(kUnspecified),
      peer_(kUnspecified),
      needsRendezvous_(!local) {}

std::shared_ptr<TransceiverUDP> TransceiverUDP::wrap(TransceiverUDP* transceiver) {
  return std::shared_ptr<TransceiverUDP>(transceiver, [](TransceiverUDP* t) {
    t->trClose();
    delete t;
  });
}

std::shared_ptr<TransceiverUDP> TransceiverUDP::create(const std::string& name, bool tagged,
                                                       const UdpEndpoint& deviceEndpoint) {
  std::shared_ptr<TransceiverUDP> transceiver = wrap(new TransceiverUDP(name, tagged, true, 0));
  transceiver->peer_ = deviceEndpoint;
  transceiver->socket_ = std::make_shared<udp::socket>(TarvoIoService::getIoService());
  if (transceiver->socket_->openIpv4()) TLOG(error) << "Failed to open udp socket.";
  return transceiver;
}

std::shared_ptr<TransceiverUDP> TransceiverUDP::create(const std::string& name,
                                                       std::shared_ptr<udp::socket> socket,
                                                       std::uint32_t spNsi, bool tagged,
                                                       const IpxInfo& own, const IpxInfo& peer) {
  std::shared_ptr<TransceiverUDP> transceiver =
      wrap(new TransceiverUDP(name, tagged, false, spNsi));
  transceiver->socket_ = std::move(socket);
  transceiver->own_ = own;
  transceiver->peerIpx_ = peer;
  // Open from the start, before any peer is known, because trClose returns early on CLOSED.
  // Without this, closing before the connect would leave the handed-over socket open.
  transceiver->state_ = OPEN;
  return transceiver;
}

int TransceiverUDP::getConnectionType() const { return local_ ? 5 : 4; }

// Asks the socket itself rather than `state_`, so a socket closed by an ending rendezvous also
// counts as closed.
bool TransceiverUDP::isOpen() const {
  std::shared_ptr<udp::socket> current = socket();
  return current && current->isOpen();
}

bool TransceiverUDP::isClosed() const { return !isOpen(); }

int TransceiverUDP::keepAliveInterval() const { return Configuration::microKeepAliveInterval(); }

int TransceiverUDP::keepAliveTimeout() const { return Configuration::microKeepAliveTimeOut(); }

// Null until a rendezvous has ended, well or badly; a local transceiver runs none and keeps it
// null.
std::shared_ptr<RendezvousStats> TransceiverUDP::getRendezvousStats() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return statistics_;
}

int TransceiverUDP::state() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return state_;
}

UdpEndpoint TransceiverUDP::peerEndpoint() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return peer_;
}

std::shared_ptr<udp::socket> TransceiverUDP::socket() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return socket_;
}

boost::asio::io_context* TransceiverUDP::trIoContext() const {
  std::shared_ptr<udp::socket> current = socket();
  return current ? &current->ioContext() : nullptr;
}

int TransceiverUDP::trSendPacket(const std::shared_ptr<Packet>& packet) {
  std::shared_ptr<udp::socket> current;
  UdpEndpoint destination;
  {
    // Socket and destination are copied under one lock because onRendezvous swaps them together.
    // Read separately, they could pair the old socket with the new peer.
    std::lock_guard<std::mutex> guard(stateLock_);
    current = socket_;
    destination = peer_;
  }
  std::shared_ptr<OBufferOwner> encoded = packet ? packet->encodedBuffer() : nullptr;
  if (!current || !encoded) return 0;
  if (packetTraceEnabled()) {
    error_code ignored;
    logSentDatagram(current->localEndpoint(ignored).port(), Endpoint(destination), encoded->begin(),
                    encoded->used());
  }
  // Sent in the caller's thread; only a full send buffer waits on the IO service. A send
  // error is not reported: the exchange's retransmission and time-out deal with a lost packet.
  error_code error;
  current->trySendTo(encoded->begin(), encoded->used(), destination, error);
  if (error == boost::asio::error::would_block) {
    // The lambda holds `encoded`, whose bytes must stay valid until the delayed send completes,
    // and `self`, which keeps the transceiver from being closed by its deleter meanwhile.
    current->asyncSendTo(
        encoded->begin(), encoded->used(), destination,
        [self = shared_from_this(), packet, encoded](const error_code&, std::size_t) {});
  }
  return 0;
}

void TransceiverUDP::trRecvPacket(void* buffer, std::size_t size, RecvHandler handler) {
  // Held while the receive is started, so trClose cannot set `closed_` between the check and the
  // start. A receive begun before the close is then reached by the cancel in trClose. socket()
  // takes stateLock_ inside, in the permitted order.
  std::lock_guard<std::mutex> guard(lock_);
  std::shared_ptr<udp::socket> current = socket();
  if (closed_ || !current) {
    boost::asio::io_context& io = current ? current->ioContext() : TarvoIoService::getIoService();
    boost::asio::post(
        io, [handler = std::move(handler)] { handler(makeTarvoErrorCode(tarvoerr::stopped), 0); });
    return;
  }
  current->asyncReceiveFrom(buffer, size, sender_, std::move(handler));
}

void TransceiverUDP::trConnect(ConnectHandler handler) {
  std::shared_ptr<udp::socket> current = socket();
  if (!needsRendezvous_) {
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      peer_ = plainEndpoint(peer_);
      state_ = OPEN;
    }
    // Nothing has to be negotiated with a local device, but the handler is still posted so that it
    // does not run inside this call.
    boost::asio::post(current->ioContext(), [handler = std::move(handler)] {
      handler(makeTarvoErrorCode(tarvoerr::success));
    });
    return;
  }
  auto rendezvous = std::make_shared<Rendezvous>(name(), spNsi_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    rendezvous_ = rendezvous;
  }
  // `rendezvous_` does not own the object, so the handler's copy keeps it alive until its result
  // has been read. The captured `self` likewise holds the transceiver: dropping the last outside
  // pointer does not end the attempt, only trClose or the rendezvous finishing does.
  rendezvous->start(current, own_, peerIpx_,
                    [self = shared_from_this(), rendezvous, handler](const error_code& error) {
                      self->onRendezvous(rendezvous, handler, error);
                    });
  // A close that came before the rendezvous was stored could not stop it.
  bool closed = false;
  {
    // Reading `closed_` after the start also covers a close that stopped the rendezvous before it
    // was running. Stopping it twice does no harm.
    std::lock_guard<std::mutex> guard(lock_);
    closed = closed_;
  }
  if (closed) rendezvous->stop();
}

void TransceiverUDP::onRendezvous(const std::shared_ptr<Rendezvous>& rendezvous,
                                  const ConnectHandler& handler, const error_code& error) {
  std::shared_ptr<RendezvousStats> statistics = rendezvous->statistics();
  {
    // Stored before either outcome is handled, so the connect handler can already read the
    // statistics, also after a failure.
    std::lock_guard<std::mutex> guard(stateLock_);
    statistics_ = statistics;
  }
  if (error) {
    // Closes before the handler runs, so the handler meets a closed transceiver. After a failure
    // caused by trClose itself, this call returns at once.
    trClose();
    TLOG(info) << name() << " Rendezvous failed, statistics " << *statistics;
    handler(error);
    return;
  }
  const UdpEndpoint winner = rendezvous->winnerEndpoint();
  std::shared_ptr<udp::socket> winnerSocket = rendezvous->winnerSocket();
  bool closed = false;
  {
    // Checking `closed_` and installing the winner form one step under lock_. Either trClose comes
    // later and finds the winner in `socket_`, or it came first and the branch below closes the
    // winner. The winner may be an extra socket, so a socket or IO context fetched before the
    // connect may no longer be the current one.
    std::lock_guard<std::mutex> closeGuard(lock_);
    closed = closed_;
    if (!closed) {
      std::lock_guard<std::mutex> guard(stateLock_);
      peer_ = winner;
      socket_ = winnerSocket;
      state_ = OPEN;
    }
  }
  if (closed) {
    // Closed while the rendezvous concluded: the winner would otherwise stay open unowned.
    error_code ignored;
    winnerSocket->close(ignored);
    TLOG(info) << name() << " Rendezvous failed, statistics " << *statistics;
    handler(makeTarvoErrorCode(tarvoerr::rendezvous_connect_failed));
    return;
  }
  TLOG(info) << name() << " Rendezvous succeded with peer " << winner << " statistics "
             << *statistics;
  handler(error);
}

void TransceiverUDP::trClose() {
  std::shared_ptr<Rendezvous> rendezvous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return;
    closed_ = true;
    rendezvous = rendezvous_.lock();
  }
  // Stopped with no lock held, and before the socket is closed, so the rendezvous sends nothing
  // more on it. Its handler is posted and reaches onRendezvous later, where the trClose call finds
  // `closed_` set.
  if (rendezvous) rendezvous->stop();
  std::shared_ptr<udp::socket> current;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (state_ == CLOSED) return;
    state_ = CLOSED;
    current = socket_;
  }
  TLOG(info) << "TransceiverUDP dtor closing UDP socket";
  if (!current) return;
  error_code ignored;
  // Cancelling first ends a pending receive, so its handler runs with an error instead of waiting
  // forever. Errors are ignored on purpose: shutdown commonly reports one on a UDP socket that was
  // never connected, and the close must follow anyway.
  current->cancel(ignored);
  current->shutdown(ignored);
  current->close(ignored);
}

}  // namespace tarvo
