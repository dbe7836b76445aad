// The outcome of one connect, posted by its connect automaton to the client peer's root.
#pragma once

#include <cstdint>

#include "framework/message.h"

namespace tarvo {

class CpConnectEnded : public Message {
 public:
  // `result` is the connect result (0 failure, 1 UDT, 2 TCP, 3 UDP).
  CpConnectEnded(std::uint32_t connectId, std::int32_t result)
      : Message(AutomataId('C', 0, 0), AutomataId()), connectId_(connectId), result_(result) {}
  ~CpConnectEnded() override = default;

  std::uint32_t connectId() const { return connectId_; }
  std::int32_t result() const { return result_; }

 private:
  const std::uint32_t connectId_;
  const std::int32_t result_;
};

}  // namespace tarvo
