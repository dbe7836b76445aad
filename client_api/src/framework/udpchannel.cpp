/*
 * Exchanges datagrams with peers over one UDP socket that is served by a single IO thread.
 * initialise opens and binds the socket, start launches the thread and the first receive, and stop
 * closes the socket and waits for the thread. An incoming datagram passes from receiveHandler to
 * deliver, where the factory makes a message for the automata list, and then the next receive is
 * armed. The outgoing forms meet in sendArray, which hands a shared byte array to the socket. The
 * socket knows its channel only weakly, and socketLock_ guards the channel's socket pointer.
 */
#include "framework/udpchannel.h"

#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "base/error_catalogue.h"
#include "base/log.h"
#include "comm/packet/logutil.h"
#include "framework/automatalist.h"
#include "framework/io_release.h"
#include "framework/message.h"
#include "framework/networkmessagefactory.h"
#include "util/address_util.h"
#include "util/buffer.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(MESSAGE)

namespace asio = boost::asio;
using boost::system::error_code;

namespace framework_detail {

asio::ip::udp::endpoint normaliseSender(const asio::ip::udp::endpoint& sender) {
  return tarvo::plainEndpoint(sender);
}

}  // namespace framework_detail

// ---- UDPSocket

UDPSocket::UDPSocket(asio::io_context& io, const std::weak_ptr<UDPChannel>& channel)
    : receiveBuffer_(new std::uint8_t[kReceiveBufferSize]),
      localEndpoint_(asio::ip::address_v4::any(), 0),
      channel_(channel),
      socket_(io),
      sender_(UdpAddress(), std::weak_ptr<NetworkChannel>(channel)) {
  socket_.setLogHandle(&tarvoLogHandle_);
}

// A socket that failed to open is never handed out: the local pointer destroys it on return.
// Shared ownership must exist before run or send, because both call shared_from_this.
std::shared_ptr<UDPSocket> UDPSocket::create(std::int32_t port, tarvo::TarvoIoService& ioService,
                                             const std::weak_ptr<UDPChannel>& channel,
                                             std::int32_t& reason) {
  std::shared_ptr<UDPSocket> socket(new UDPSocket(ioService.ioService(), channel));
  if (!socket->open(port, reason)) return nullptr;
  return socket;
}

UDPSocket::~UDPSocket() {
  TLOG(trace) << "UDPSocket::~UDPSocket";
  // The wrapper's destructor closes the handle under its exclusive lock.
}

bool UDPSocket::open(std::int32_t port, std::int32_t& reason) {
  error_code error;
  socket_.open(error);
  if (!error) {
    // Port 0 lets the system pick a free port; the local endpoint read below then tells which one
    // it was.
    socket_.bind(UdpAddress(tarvo::anyAddress(socket_.isIpv6()), static_cast<std::uint16_t>(port)),
                 error);
  }
  if (error) {
    TLOG(error) << "Can't create UDP socket on port: " << port << ": "
                << boost::system::system_error(error, "open").what() << "; "
                << error.category().name() << ":" << error.value();
    reason = tarvo::UDP_SOCKET_CREATION_ERROR;
    return false;
  }
  // Failing to read the local address is only worth a warning, as the socket is already bound and
  // can be used.
  error_code localError;
  localEndpoint_ = socket_.localEndpoint(localError);
  if (localError) TLOG(warn) << "Could not get local endpoint " << localError.message();
  int sendSize = 0;
  int receiveSize = 0;
  socket_.bufferSizes(sendSize, receiveSize);
  TLOG(info) << "UDP socket created, bound to " << localEndpoint_
             << ". Send buffer size: " << sendSize << ", Recv buffer size: " << receiveSize;
  return true;
}

void UDPSocket::run() {
  TLOG(trace) << "UDPSocket::run() " << static_cast<const void*>(this);
  startReceive();
}

// While a receive is pending the socket holds itself through receiveKeepAlive_, which is why the
// handler can capture a bare `this`. Dropping the channel's reference therefore does not destroy a
// receiving socket; close has to end the receive first. Only one receive may be pending, since the
// buffer, the sender address and the keep-alive exist once.
void UDPSocket::startReceive() {
  TLOG(trace) << "socket_.async_receive_from " << static_cast<const void*>(this);
  // Set before the receive starts: its completion may run at once on the IO thread.
  receiveKeepAlive_ = shared_from_this();
  socket_.asyncReceiveFrom(
      receiveBuffer_.get(), kReceiveBufferSize, senderEndpoint_,
      [this](const error_code& outcome, std::size_t bytes) { receiveHandler(outcome, bytes); });
}

void UDPSocket::receiveHandler(const error_code& outcome, std::size_t bytes) {
  // Keeps this socket alive until the handler returns; the next receive sets its own.
  const std::shared_ptr<UDPSocket> self = std::move(receiveKeepAlive_);
  TLOG(trace) << "UDPSocket::receiveHandler " << static_cast<const void*>(this);
  if (outcome) {
    if (socket_.isClosed()) {
      TLOG(trace) << ": Exception while closing... not error: " << outcome.category().name() << ":"
                  << outcome.value();
    } else {
      TLOG(debug) << ": Caught an exception (" << outcome.value() << ") " << outcome.message();
    }
    // No new receive is armed here, so the loop ends and `self` drops its hold on the socket. This
    // is how a closed socket becomes free to go.
    return;
  }
  sender_.setUdpEndpoint(senderEndpoint_);
  tarvo::logReceivedDatagram(localEndpoint_.port(), sender_, receiveBuffer_.get(), bytes);
  // The strong reference keeps the channel alive during delivery. It may turn out to be the last
  // one, and then the channel's destructor runs here, on its own IO thread.
  if (const std::shared_ptr<UDPChannel> channel = channel_.lock()) {
    // The log line above shows the sender as it arrived; the factory gets the normalised address.
    sender_.setUdpEndpoint(framework_detail::normaliseSender(senderEndpoint_));
    channel->deliver(receiveBuffer_.get(), bytes, sender_);
  }
  // Armed only after delivery, because the next datagram overwrites the same buffer.
  startReceive();
}

bool UDPSocket::send(const UdpAddress& destination, std::shared_ptr<std::uint8_t[]> data,
                     std::size_t length) {
  const UdpAddress target = tarvo::sendableEndpoint(destination, localEndpoint_.address().is_v6());
  tarvo::logSentDatagram(localEndpoint_.port(), tarvo::Endpoint(target), data.get(), length);
  // Taken before the call, because the capture below moves `data` away and the order in which
  // arguments are evaluated is not fixed. The completion then owns both the array and the socket
  // until the send has finished.
  const std::uint8_t* bytes = data.get();
  socket_.asyncSendTo(
      bytes, length, target,
      [data = std::move(data), self = shared_from_this()](const error_code& error, std::size_t) {
        if (error) {
          TLOG(error) << "Failed to send UDP packet: " << error.message();
        } else {
          TLOG(trffc) << "packet sent";
        }
      });
  return true;
}

void UDPSocket::close() {
  TLOG(trace) << " UDPSocket::close " << static_cast<const void*>(this);
  try {
    socket_.stop();
  } catch (const std::exception& e) {
    TLOG(error) << "UDPSocket::close failed: " << e.what();
  }
}

// Kept apart from close, which leaves the descriptor in place: this step belongs after the IO
// service has stopped, when no completion can still use the socket.
void UDPSocket::closeHandle() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// ---- UDPChannel

UDPChannel::UDPChannel(std::shared_ptr<AutomataList> automataList,
                       std::shared_ptr<NetworkMessageFactory> messageFactory)
    : NetworkChannel(std::move(automataList), std::move(messageFactory)),
      ioService_(std::make_shared<tarvo::TarvoIoService>("udpchannel")) {}

UDPChannel::~UDPChannel() {
  TLOG(trace) << "UDPChannel::~UDPChannel";
  TLOG(trace) << "UDPChannel::stop";
  try {
    // The socket is closed before the service is released, since that release waits for pending
    // work and an open receive would hold it up.
    join();
  } catch (const std::exception& e) {
    TLOG(error) << "UDPChannel: closing the socket failed: " << e.what();
  }
  {
    std::lock_guard<std::mutex> guard(socketLock_);
    socket_.reset();
  }
  // The last reference may have gone inside a completion on the channel's own IO thread,
  // which cannot join itself.
  framework_detail::releaseIoService(std::move(ioService_));
}

bool UDPChannel::initialise(std::int32_t& reason) {
  // The channel must already be held by a shared pointer: otherwise weak_from_this is empty and
  // the socket has nobody to deliver to. If creation fails, an earlier socket stays in place.
  std::shared_ptr<UDPSocket> socket =
      UDPSocket::create(port_, *ioService_, weak_from_this(), reason);
  if (!socket) {
    TLOG(error) << "Could not initialise a single socket. Failing.";
    reason = tarvo::UDP_SOCKET_CREATION_ERROR;
    return false;
  }
  std::shared_ptr<UDPSocket> earlier;
  {
    std::lock_guard<std::mutex> guard(socketLock_);
    // Swapped under the lock but closed outside it, so other users of the pointer wait only for
    // the swap.
    earlier = std::exchange(socket_, std::move(socket));
  }
  // A replaced socket left open would receive for ever and keep `stop` waiting for it.
  if (earlier) earlier->close();
  reason = 0;
  return true;
}

bool UDPChannel::start() {
  std::lock_guard<std::mutex> guard(socketLock_);
  // With one worker, receive and send completions take turns. The service starts even when there
  // is no socket yet, and the result is true in that case too.
  ioService_->start(1);
  if (socket_) socket_->run();
  return true;
}

// Closes the socket so that its pending receive can complete; the wait for the IO thread is in
// stop.
void UDPChannel::join() {
  std::lock_guard<std::mutex> guard(socketLock_);
  if (socket_) socket_->close();
}

void UDPChannel::stop() {
  TLOG(trace) << "UDPChannel::stop";
  join();
  // The cancelled receive completes on the IO thread before it ends.
  ioService_->stop();
  // Nothing runs on the socket now: its descriptor goes with the stop, not with the channel
  // object, which others may hold for a long time.
  std::lock_guard<std::mutex> guard(socketLock_);
  if (socket_) socket_->closeHandle();
}

// Returns a counted copy, so the caller can use the socket without the lock even if initialise
// replaces it meanwhile.
std::shared_ptr<UDPSocket> UDPChannel::currentSocket() const {
  std::lock_guard<std::mutex> guard(socketLock_);
  return socket_;
}

UDPChannel::UdpAddress UDPChannel::localEndpoint() const {
  const std::shared_ptr<UDPSocket> socket = currentSocket();
  return socket ? socket->localEndpoint() : UdpAddress(asio::ip::address_v4::any(), 0);
}

void UDPChannel::deliver(const std::uint8_t* data, std::size_t length,
                         const tarvo::Endpoint& sender) {
  // Without a factory or a list, datagrams are dropped silently. `data` is the socket's receive
  // buffer, valid only during this call.
  if (!messageFactory_ || !automataList_) return;
  std::shared_ptr<Message> message = messageFactory_->create(data, length, sender);
  if (!message) return;
  TLOG(debug) << name() << ": Enqueue Message: Network from " << sender << " Length " << length;
  automataList_->enqueueMessage(message);
}

bool UDPChannel::canSendTo(const tarvo::Endpoint& endpoint) {
  const UdpAddress address = endpoint.udpEndpoint();
  return !(address.address().is_v4() && address.address().to_v4().is_unspecified() &&
           address.port() == 0);
}

bool UDPChannel::sendData(const tarvo::Endpoint& endpoint, const std::uint8_t* data,
                          std::int32_t length) {
  // Negative lengths are refused before the cast, which would turn -1 into a huge size. Null data
  // with length 0 is accepted and goes out as an empty datagram.
  if (length < 0 || (data == nullptr && length != 0)) return false;
  std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[static_cast<std::size_t>(length)]);
  if (length != 0) std::memcpy(copy.get(), data, static_cast<std::size_t>(length));
  return sendArray(endpoint, std::move(copy), static_cast<std::size_t>(length));
}

bool UDPChannel::sendBuffer(const tarvo::Endpoint& endpoint,
                            const std::shared_ptr<tarvo::Buffer>& buffer) {
  if (!buffer) return false;
  // sendData takes a signed 32-bit length, so 2147483647 is the largest size that survives the
  // cast below.
  if (buffer->size() > static_cast<std::size_t>(INT32_MAX)) return false;
  return sendData(endpoint, buffer->begin(), static_cast<std::int32_t>(buffer->size()));
}

bool UDPChannel::sendMessage(const tarvo::Endpoint& endpoint,
                             const std::shared_ptr<Message>& message) {
  if (!message) {
    TLOG(error) << name() << ": Got null message";
    return false;
  }
  // A cast across the hierarchy: Message and SerializableMessage are unrelated, and it succeeds
  // only for an object that derives from both, as PacketMessage does.
  auto* serializable = dynamic_cast<SerializableMessage*>(message.get());
  if (serializable == nullptr) {
    TLOG(error) << name() << ": Received message of wrong type (not FacadeMessage): "
                << static_cast<const void*>(message.get());
    return false;
  }
  const int size = serializable->size();
  std::shared_ptr<std::uint8_t[]> bytes = serializable->bytes();
  if (!bytes || size < 0) {
    TLOG(error) << name() << ": Error creating buffer for UDP message - or out of memory (" << size
                << " bytes) sending UDPMessage";
    return false;
  }
  // The array goes on without another copy, unlike in sendData, and the pending send shares its
  // ownership.
  return sendArray(endpoint, std::move(bytes), static_cast<std::size_t>(size));
}

// False means only that there is no socket; a later transport error reaches the log, not the
// caller.
bool UDPChannel::sendArray(const tarvo::Endpoint& endpoint, std::shared_ptr<std::uint8_t[]> data,
                           std::size_t length) {
  const UdpAddress destination = endpoint.udpEndpoint();
  const std::shared_ptr<UDPSocket> socket = currentSocket();
  if (!socket) return false;
  return socket->send(destination, std::move(data), length);
}
