/*
 * Connects to a gateway over TCP, exchanges one handshake packet each way and then carries whole
 * peer packets. The connect handler travels through handleConnect, handleHandshakeSent and
 * handleHandshakeReceived; each step either starts the next one or detaches and reports the error.
 * Completions hold a shared_ptr to the connection, so objects have to come from create. Single and
 * batch sends share one flag, claimed at the start and released when the send completes. Failures
 * and stop leave through detach, which lets the manager drop and close the connection.
 */
#include "comm/fallback/fb_connection_tcp.h"

#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/fallback/fb_manager.h"
#include "comm/packet/packet.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(FALLBACK)

namespace tarvo {

// Receive area for the gateway's reply. The receive completion shares ownership of it, so the
// bytes stay valid until they are parsed; size stays zero until the byte count is known.
struct FallbackConnectionTCP::DataBuffer {
  static constexpr std::uint32_t kCapacity = 65536;
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kCapacity);
  std::uint32_t capacity = kCapacity;
  std::uint32_t size = 0;
};

// Registration happens here and not in the constructor because manager->add needs a shared_ptr,
// which does not exist until construction has ended. With a null manager the connection is still
// registered, and detach closes it directly.
std::shared_ptr<FallbackConnectionTCP> FallbackConnectionTCP::create(
    std::shared_ptr<TarvoIoService> ioService, std::shared_ptr<FallbackConnectionContext> context,
    std::shared_ptr<FallbackConnectionManager> manager) {
  auto* raw = new FallbackConnectionTCP(std::move(ioService), std::move(context), manager);
  std::shared_ptr<FallbackConnectionTCP> connection(raw, [](FallbackConnectionTCP* p) {
    TLOG(log) << "DELETE FallbackConnectionTCP @ " << static_cast<const void*>(p);
    // The registry keeps a plain pointer, so its entry must go before the memory does, or a dump
    // could read a deleted connection.
    unregisterFallbackConnection(p);
    delete p;
  });
  registerFallbackConnection(connection.get(), false);
  if (manager) manager->add(connection);
  return connection;
}

// Members initialise in declaration order: ioService_ is set before connection_ uses it, and
// remote_ is copied before context is moved into context_. Reordering them in the class would
// dereference an unset or emptied pointer.
FallbackConnectionTCP::FallbackConnectionTCP(std::shared_ptr<TarvoIoService> ioService,
                                             std::shared_ptr<FallbackConnectionContext> context,
                                             std::shared_ptr<FallbackConnectionManager> manager)
    : manager_(std::move(manager)),
      ioService_(std::move(ioService)),
      connection_(ioService_->ioService()),
      remote_(context->gatewayEndpoint),
      context_(std::move(context)) {
  TLOG(log) << "CREATE FallbackConnectionTCP @ " << static_cast<const void*>(this);
}

FallbackConnectionTCP::~FallbackConnectionTCP() {
  TLOG(log) << "DTOR FallbackConnectionTCP @ " << static_cast<const void*>(this);
}

std::string FallbackConnectionTCP::prefix() const {
  std::lock_guard<std::mutex> guard(infoLock_);
  return prefix_;
}

std::string FallbackConnectionTCP::name() const { return prefix(); }

Endpoint FallbackConnectionTCP::localEndpoint() const {
  std::lock_guard<std::mutex> guard(infoLock_);
  return local_;
}

void FallbackConnectionTCP::asyncConnect(ConnectHandler handler) {
  TLOG(trace) << prefix() << " asyncConnect";
  state_ = FB_CONNECTING;
  auto self = shared_from_this();
  connection_.asyncConnect(
      remote_, [self, handler = std::move(handler)](const boost::system::error_code& error) {
        self->handleConnect(error, handler);
      });
}

void FallbackConnectionTCP::handleConnect(const boost::system::error_code& error,
                                          const ConnectHandler& handler) {
  {
    // The TCP connection's own name and local end make the log prefix and the dump's "local".
    std::lock_guard<std::mutex> guard(infoLock_);
    prefix_ = connection_.name();
    if (!error) local_ = Endpoint(connection_.localEndpoint());
  }
  // Read after the block above has released infoLock_; prefix() takes the same non-recursive mutex
  // and would deadlock inside it.
  const std::string text = prefix();
  TLOG(trace) << text << " handleConnect";
  if (error) {
    TLOG(error) << text << " async_connect failed: " << error.value() << ": " << error.message();
    // Detaching comes before the handler, so an owner that reacts by opening a replacement no
    // longer finds this connection in the manager.
    detach();
    handler(error);
    return;
  }
  state_ = FB_HANDSHAKE;
  std::optional<std::vector<std::uint8_t>> handshake = makeFallbackHandshake(text, context_);
  if (!handshake) {
    TLOG(error) << text << " cannot make fallback handshake packet.";
    detach();
    handler(makeTarvoErrorCode(tarvoerr::fallback_handshake_packet));
    return;
  }
  // The send receives just a pointer and a length, so the completion captures bytes to keep the
  // vector alive during the write.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(*handshake));
  TLOG(trffc) << text << " send Handshake(" << bytes->size() << ")";
  auto self = shared_from_this();
  connection_.asyncSendPacket(bytes->data(), bytes->size(),
                              [self, bytes, handler](const boost::system::error_code& sent) {
                                self->handleHandshakeSent(sent, bytes, handler);
                              });
}

void FallbackConnectionTCP::handleHandshakeSent(
    const boost::system::error_code& error,
    const std::shared_ptr<std::vector<std::uint8_t>>& /*bytes*/, const ConnectHandler& handler) {
  if (error) {
    TLOG(trace) << prefix() << " " << error.message();
    detach();
    handler(error);
    return;
  }
  auto buffer = std::make_shared<DataBuffer>();
  auto self = shared_from_this();
  connection_.asyncRecvPacket(
      buffer->data.data(), buffer->capacity,
      [self, buffer, handler](const boost::system::error_code& received, std::size_t count) {
        self->handleHandshakeReceived(received, count, buffer, handler);
      });
}

void FallbackConnectionTCP::handleHandshakeReceived(const boost::system::error_code& error,
                                                    std::size_t count,
                                                    const std::shared_ptr<DataBuffer>& buffer,
                                                    const ConnectHandler& handler) {
  const std::string text = prefix();
  if (error) {
    TLOG(trace) << text << " ERROR reading handshake" << error.value() << ": " << error.message();
    detach();
    handler(error);
    return;
  }
  buffer->size = static_cast<std::uint32_t>(count);
  Packet packet(buffer->data.data(), buffer->size, Endpoint());
  // One receive must yield exactly one whole packet. If 100 bytes arrive but the packet states
  // 120, the connect ends with buffer_too_small and the verifier is not called.
  if (packet.length() != count) {
    detach();
    handler(makeTarvoErrorCode(tarvoerr::buffer_too_small));
    return;
  }
  IBuffer received(buffer->data.data(), buffer->size);
  if (!verifyFallbackHandshake(received, packet, text, context_)) {
    state_ = FB_CLOSED;
    detach();
    handler(makeTarvoErrorCode(tarvoerr::handshake_verification_failed));
    return;
  }
  // The state changes before the handler runs, so the handler finds isDataPhase() true and can
  // start sending.
  state_ = FB_DATA;
  TLOG(trace) << text << " Handshake verified. starting DATA phase.";
  handler(error);
}

// Common exit for failures and stop. With a manager, closing is left to remove, which acts on
// members, so a repeated detach does not close again; without one, each call closes directly. self
// keeps the object alive while the manager gives up its reference.
void FallbackConnectionTCP::detach() {
  auto self = shared_from_this();
  if (manager_) {
    manager_->remove(self);
  } else {
    close();
  }
}

bool FallbackConnectionTCP::stop() {
  detach();
  return true;
}

void FallbackConnectionTCP::asyncSendPacket(const std::uint8_t* data, std::size_t length,
                                            SendHandler handler) {
  {
    // Testing and setting the flag under one lock stops two threads from both claiming the send.
    // The lock is released before the write starts, because write takes it again on completion.
    std::lock_guard<std::mutex> guard(sendLock_);
    if (sending_) {
      // Posting keeps the refused handler from running inside this call. The flag stays set, since
      // it belongs to the send in progress.
      boost::asio::post(ioService_->ioService(), [handler = std::move(handler)]() {
        handler(makeTarvoErrorCode(tarvoerr::already_sending));
      });
      return;
    }
    sending_ = true;
  }
  auto self = shared_from_this();
  connection_.asyncSendPacket(
      data, length, [self, handler = std::move(handler)](const boost::system::error_code& error) {
        self->write(error, handler);
      });
}

void FallbackConnectionTCP::asyncSendPackets(std::vector<boost::asio::const_buffer> packets,
                                             BatchSendHandler handler) {
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    if (sending_) {
      boost::asio::post(ioService_->ioService(), [handler = std::move(handler)]() {
        handler(makeTarvoErrorCode(tarvoerr::already_sending), 0);
      });
      return;
    }
    sending_ = true;
  }
  auto self = shared_from_this();
  connection_.asyncSendPackets(std::move(packets), [self, handler = std::move(handler)](
                                                       const boost::system::error_code& error,
                                                       std::size_t sent) {
    // write takes a one-argument handler, so this adapter adds the count. Capturing handler by
    // reference works because write calls it before returning.
    self->write(error, [&handler, sent](const boost::system::error_code& e) { handler(e, sent); });
  });
}

// A false result has two meanings: the batch was refused and already_sending was posted with a
// count of 0, or it was not finished at once and the flag stays claimed until write runs.
bool FallbackConnectionTCP::sendPacketsNow(std::vector<boost::asio::const_buffer> packets,
                                           BatchSendHandler handler) {
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    if (sending_) {
      boost::asio::post(ioService_->ioService(), [handler = std::move(handler)]() {
        handler(makeTarvoErrorCode(tarvoerr::already_sending), 0);
      });
      return false;
    }
    sending_ = true;
  }
  auto self = shared_from_this();
  const bool done = connection_.sendPacketsNow(
      std::move(packets), [self, handler = std::move(handler)](
                              const boost::system::error_code& error, std::size_t sent) {
        self->write(error,
                    [&handler, sent](const boost::system::error_code& e) { handler(e, sent); });
      });
  if (done) {
    std::lock_guard<std::mutex> guard(sendLock_);
    sending_ = false;
  }
  return done;
}

// The flag is released before the handler runs, so the handler may start the next send; with the
// flag still set, that send would get already_sending. On error the connection is detached first.
void FallbackConnectionTCP::write(const boost::system::error_code& error,
                                  const SendHandler& handler) {
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    sending_ = false;
  }
  if (error) {
    detach();
    TLOG(debug) << prefix() << " write(): " << error.value() << ": " << error.message();
  }
  handler(error);
}

void FallbackConnectionTCP::asyncRecvPacket(std::uint8_t* buffer, std::size_t capacity,
                                            RecvHandler handler) {
  // The completion keeps the connection (and so the packet connection) alive until it ran.
  auto self = shared_from_this();
  connection_.asyncRecvPacket(
      buffer, capacity,
      [self, handler = std::move(handler)](const boost::system::error_code& error,
                                           std::size_t count) { handler(error, count); });
}

// Closes the socket without taking the connection out of the manager's set; stop is the call that
// does both. The traffic counters are read after closing, for the final log line.
bool FallbackConnectionTCP::close() {
  const std::string text = prefix();
  const Endpoint local = localEndpoint();
  TLOG(debug) << text << " close() " << local;
  connection_.close();
  state_ = FB_CLOSED;
  const TrafficCounters counters = connection_.trafficCounters();
  TLOG(info) << text << " FB CLOSED: sent=" << counters.writeBytes
             << ", received=" << counters.readBytes << ", local=" << local
             << ", remote=" << Endpoint(remote_);
  return true;
}

bool FallbackConnectionTCP::isReliable() const {
  return state_ == FB_DATA && (context_->localFlags & FbFlags::RELIABLE) != 0 &&
         (context_->remoteFlags & FbFlags::RELIABLE) != 0;
}

bool FallbackConnectionTCP::usedUnencryptedHandshake() const {
  return context_->unencryptedHandshake;
}

// KEEPALIVE from one side is enough here, whereas isReliable needs its flag from both. Without an
// unencrypted handshake the answer is true whatever the flags say.
bool FallbackConnectionTCP::wantsKeepAlive() const {
  return ((context_->localFlags | context_->remoteFlags) & FbFlags::KEEPALIVE) != 0 ||
         !context_->unencryptedHandshake;
}

std::string FallbackConnectionTCP::stateName() const { return stateName(state_); }

// The parameter is a plain integer, so values outside the enum can arrive; 7, for example, takes
// the default branch.
const char* FallbackConnectionTCP::stateName(std::int32_t state) {
  switch (state) {
    case FB_INIT:
      return "FB_INIT";
    case FB_CONNECTING:
      return "FB_CONNECTING";
    case FB_HANDSHAKE:
      return "FB_HANDSHAKE";
    case FB_DATA:
      return "FB_DATA";
    case FB_CLOSED:
      return "FB_CLOSED";
    default:
      return "?";
  }
}

}  // namespace tarvo
