// Messages between the connect base automaton ('n', connect id, 0), its remote child
// ('c', connect id, 0) and the timer channel. Immutable once built.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "framework/message.h"

namespace tarvo {

class CryptoHelper;
class FacadeContextCP_SP;
class FallbackConnection;
class StunClient;

// The remote attempt's outcome, from the child to its parent. On failure only `status` and
// `stunClient` are set.
class CpRemoteConnectEnded : public Message {
 public:
  explicit CpRemoteConnectEnded(const AutomataId& target) : Message(target, AutomataId()) {}
  ~CpRemoteConnectEnded() override = default;

  std::shared_ptr<FacadeContextCP_SP> handshake;
  std::vector<std::shared_ptr<FallbackConnection>> fallbackConnections;
  std::shared_ptr<CryptoHelper> connectionCrypto;
  std::int32_t status = 0;  // 0 success, else an internal status code
  std::shared_ptr<StunClient> stunClient;
};

// The whole request's time limit, from the timer channel to the connect base automaton.
class CpConnectTimeout : public Message {
 public:
  explicit CpConnectTimeout(const AutomataId& target) : Message(target, AutomataId()) {}
  ~CpConnectTimeout() override = default;
};

}  // namespace tarvo
