/*
 * Turns a handshake facade into a message whose size and bytes can be sent, and gives it two text
 * forms for logs. The size and the bytes both come from the facade's encoded packet, so a facade
 * without a packet fails in both calls.
 */
#include "comm/handshake/facademessage.h"

#include <cstring>
#include <new>
#include <sstream>

#include "base/log.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/packet/packet.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

FacadeMessage::FacadeMessage(std::shared_ptr<Facade> facade, const AutomataId& recipient)
    : PacketMessage(recipient, AutomataId()), facade_(std::move(facade)) {}

FacadeMessage::~FacadeMessage() = default;

int FacadeMessage::size() {
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  if (!facade_ || !facade_->encodedBytes(bytes, length)) {
    TLOG(error) << "Could not get buffer from facade";
    return -1;
  }
  return static_cast<int>(length);
}

// The caller gets its own copy, which stays usable when the facade or its packet goes away.
// Failure is a null pointer here, where size() returns -1.
std::shared_ptr<std::uint8_t[]> FacadeMessage::bytes() {
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  if (!facade_ || !facade_->encodedBytes(bytes, length)) {
    TLOG(error) << "Could not get buffer from facade";
    return nullptr;
  }
  // The non-throwing form makes a failed allocation come back as null, which is then handled like
  // a missing buffer.
  std::shared_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[length]);
  if (!copy) {
    TLOG(error) << "could not allocate buffer.";
    return nullptr;
  }
  std::memcpy(copy.get(), bytes, length);
  return copy;
}

std::string FacadeMessage::withoutFacade() const {
  std::ostringstream out;
  out << "<no facade yet> id=" << automataId() << " zink=" << zinkAId();
  return out.str();
}

std::string FacadeMessage::toString() const {
  if (!facade_) return withoutFacade();
  std::ostringstream out;
  // Prints the facade in full, even when it holds no packet; print() below gives only a packet
  // summary.
  facade_->print(out);
  return out.str();
}

void FacadeMessage::print(std::ostream& out) const {
  // A facade that holds no packet ends in the same fallback text as a missing facade.
  std::shared_ptr<Packet> packet = facade_ ? facade_->getPacket() : nullptr;
  if (packet) {
    out << PacketSummary{*packet, false};
  } else {
    out << withoutFacade();
  }
}

std::ostream& operator<<(std::ostream& out, const FacadeMessage& message) {
  message.print(out);
  return out;
}

}  // namespace tarvo
