// The automata message that carries a handshake facade's packet to the base station; its
// serializable side yields the packet's bytes. The client peer sends its requests in a
// subclass of it.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "base/endpoint.h"
#include "framework/packetmessage.h"

namespace tarvo {

class Facade;

class FacadeMessage : public ::PacketMessage {
 public:
  FacadeMessage(std::shared_ptr<Facade> facade, const AutomataId& recipient);
  ~FacadeMessage() override;

  // The facade's encoded packet size; -1 without one.
  int size() override;
  // A copy of the facade's encoded packet; null without one.
  std::shared_ptr<std::uint8_t[]> bytes() override;
  std::string toString() const override;
  virtual void print(std::ostream& out) const;

  virtual Endpoint endpoint() const { return endpoint_; }
  virtual void setEndpoint(const Endpoint& endpoint) { endpoint_ = endpoint; }
  const std::shared_ptr<Facade>& facade() const { return facade_; }

 private:
  std::string withoutFacade() const;

  std::shared_ptr<Facade> facade_;
  Endpoint endpoint_;
};

std::ostream& operator<<(std::ostream& out, const FacadeMessage& message);

}  // namespace tarvo
