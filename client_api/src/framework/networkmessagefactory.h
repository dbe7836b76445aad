// Turns the bytes a network channel received, with their sender, into a message for the
// automata. The connection layer implements it (the client peer's facade-message factory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class Message;

namespace tarvo {
class Endpoint;
}

class NetworkMessageFactory {
 public:
  virtual ~NetworkMessageFactory() = default;
  // A message made from `length` bytes at `data`, sent from `endpoint`; empty when the bytes
  // make no message. The message keeps its own copy of what it needs: the caller reuses the
  // buffer as soon as this returns. Called on the channel's receive thread.
  virtual std::shared_ptr<Message> create(const std::uint8_t* data, std::size_t length,
                                          const tarvo::Endpoint& endpoint) = 0;
};
