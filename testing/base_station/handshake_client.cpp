/*
 * Plays the client's part of a two-round handshake on the calling thread, over one UDP socket. The
 * main loop sends a request, waits for a datagram or the nearer of two deadlines, and passes what
 * arrives to the handshake context, whose state decides whether to go on. One variable holds the
 * current request, so a resend repeats the round that is still open. Between the rounds the
 * certificate check writes its verdict into the context, which is why it has to run before the
 * second request is built from that context.
 */
#include "base_station/handshake_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/endpoint.h"
#include "comm/handshake/facadecontextcpsp.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "crypto/certificaterootstore.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"

namespace tarvo::testing {

namespace {

class Socket {
 public:
  // The port stays 0, so the system picks a free one. If bind fails the descriptor is closed at
  // once and set to -1, which `ok` reports and the destructor skips.
  explicit Socket(const std::string& bindAddress) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::inet_addr(bindAddress.c_str());
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // True only when the request has encoded bytes and the whole datagram was accepted. `to` must
  // hold an IPv4 address, as to_v4 throws for anything else.
  bool send(const Facade& facade, const boost::asio::ip::udp::endpoint& to) {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    if (!facade.encodedBytes(bytes, size)) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.port());
    address.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    return ::sendto(fd_, bytes, size, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
           static_cast<ssize_t>(size);
  }
  // A datagram within `wait`, or null.
  std::shared_ptr<Packet> receive(std::chrono::milliseconds wait) {
    pollfd pfd{fd_, POLLIN, 0};
    // A negative time-out would make poll wait without end, hence the floor of 0. A time-out and a
    // poll error both end as null.
    if (::poll(&pfd, 1, static_cast<int>(std::max<long long>(wait.count(), 0))) <= 0) {
      return nullptr;
    }
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::uint8_t buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n =
        ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) return nullptr;
    const boost::asio::ip::udp::endpoint sender(
        boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    return std::make_shared<Packet>(buffer, static_cast<std::size_t>(n), Endpoint(sender));
  }

 private:
  int fd_ = -1;
};

// What the connect automaton does between the two rounds: the base station's certificate must
// chain to a trusted root and carry the expected id.
void checkServerCertificate(FacadeContextCP_SP& context, const FacadeImpl& response,
                            const HandshakeClientOptions& options) {
  std::shared_ptr<Payload> crypto;
  std::shared_ptr<Payload> cert = response.getPacket()->findPayload(PayloadType::CERT, 0, crypto);
  // A CERT counts only when the search leaves `crypto` null. Without `roots` the chain check is
  // skipped, but a certificate must still be present.
  std::shared_ptr<Certificate> certificate = cert && !crypto ? cert->certificate() : nullptr;
  if (!certificate || (options.roots != nullptr && !options.roots->verify(certificate))) {
    context.setErrorCause(3);
    return;
  }
  if (!options.expectedServerId.empty() && certificate->id() != options.expectedServerId) {
    context.setErrorCause(5);
    return;
  }
  // Reached only when the checks above have passed, so a refused certificate is not stored in the
  // context here.
  context.crypto()->setRemoteCertificate(certificate);
  if (options.disableDirectConnection) context.disablePeerCapability(4);
}

}  // namespace

HandshakeClientResult runHandshake(const HandshakeClientOptions& options) {
  using Clock = std::chrono::steady_clock;
  HandshakeClientResult result;
  auto context = std::make_shared<FacadeContextCP_SP>(options.clientPart, options.proposedVersion);
  // Shared with the result before anything can fail, so the early return below hands the context
  // out too.
  result.context = context;
  context->crypto()->initCodes(options.nullCrypto);
  context->crypto()->setLocalCertificate(options.certificate);
  context->setThisEnd(options.thisEnd);
  context->retransmission().setInitialInterval(options.initialInterval);
  context->retransmission().setMaxCount(options.maxRetransmissions);
  context->retransmission().setJitterSource(options.jitter);
  context->retransmission().reset();

  Socket socket(options.bindAddress);
  std::shared_ptr<FacadeImpl> request = context->createRequest(1, options.deviceId);
  if (!socket.ok() || !request) {
    result.state = context->state();
    return result;
  }
  const Clock::time_point end = Clock::now() + options.limit;
  // The result of the send is not used: a datagram that could not leave is handled like a lost
  // one, by the resend timer.
  auto sendRequest = [&]() {
    result.sends.push_back(Clock::now());
    result.lastRequest = request;
    socket.send(*request, options.baseStation);
  };
  sendRequest();
  std::uint32_t wait = 0;
  std::uint32_t count = 0;
  request->retransmitTimeout(*context, wait, count);
  Clock::time_point resendAt = Clock::now() + std::chrono::milliseconds(wait);

  for (;;) {
    const int state = context->state();
    if (state == FacadeContextConnect::CONNECTED_TO_SP ||
        state == FacadeContextConnect::ERROR_CP_SP) {
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      result.timedOut = true;
      break;
    }
    // `next` is asked only while the request is still the current one. If either refuses, the
    // context is failed before the loop ends, so the state read at the end comes after that.
    if (now >= resendAt) {
      if (!context->isCurrentFacade(request) || !context->retransmission().next()) {
        result.gaveUp = true;
        context->fail();
        break;
      }
      sendRequest();
      request->retransmitTimeout(*context, wait, count);
      resendAt = Clock::now() + std::chrono::milliseconds(wait);
      continue;
    }
    // The cast drops fractions: with 2.7 ms left it gives 2, and the added millisecond makes the
    // wait 3. Without it the last fraction would become a wait of 0 and the loop would spin until
    // the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(resendAt, end) - now);
    std::shared_ptr<Packet> packet = socket.receive(left + std::chrono::milliseconds(1));
    if (!packet) continue;
    std::shared_ptr<FacadeImpl> response = context->analyse(packet);
    // In any other state the request and its resend time stay as they were, and the top of the
    // loop decides whether the handshake is over.
    if (!response || context->state() != FacadeContextConnect::AWAIT_co_CP_REQ_SP_RSP) continue;
    checkServerCertificate(*context, *response, options);
    if (options.overrideVersion != 0) context->setVersion(options.overrideVersion);
    std::shared_ptr<FacadeImpl> next = context->factorySender(response);
    // Leaves with neither `gaveUp` nor `timedOut` set; the context's state tells the caller what
    // happened.
    if (!next) break;
    // From here on resends repeat the second round's request, with a resend time of its own.
    request = next;
    sendRequest();
    request->retransmitTimeout(*context, wait, count);
    resendAt = Clock::now() + std::chrono::milliseconds(wait);
  }
  result.state = context->state();
  return result;
}

}  // namespace tarvo::testing
