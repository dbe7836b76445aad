// The connect automaton's own timer messages: the end of the STUN wait and the retransmission
// of one sent request. Both go through the timer channel back to the automaton that armed them.
#pragma once

#include <memory>

#include "comm/handshake/retransmission.h"
#include "framework/message.h"

class NetworkChannel;

namespace tarvo {

class FacadeMessage;

// The STUN analysis has had its time: the automaton stops the STUN client.
class CpStunTimeoutMessage : public Message {
 public:
  explicit CpStunTimeoutMessage(const AutomataId& target) : Message(target, AutomataId()) {}
  ~CpStunTimeoutMessage() override = default;
};

// One request sent on one channel to one destination, with its own retransmission count (a copy
// of the handshake's record, reset). The same message is armed again after each resend. Only
// the automaton's handler touches the record, one message at a time.
class CpRetransmitMessage : public Message, public Retransmission {
 public:
  CpRetransmitMessage(const AutomataId& target, const Retransmission& record,
                      std::shared_ptr<FacadeMessage> facadeMessage,
                      std::weak_ptr<NetworkChannel> channel)
      : Message(target, AutomataId()),
        Retransmission(record),
        facadeMessage_(std::move(facadeMessage)),
        channel_(std::move(channel)) {
    reset();
  }
  ~CpRetransmitMessage() override = default;

  const std::shared_ptr<FacadeMessage>& facadeMessage() const { return facadeMessage_; }
  // Empty once the channel is gone.
  std::shared_ptr<NetworkChannel> channel() const { return channel_.lock(); }

 private:
  std::shared_ptr<FacadeMessage> facadeMessage_;
  std::weak_ptr<NetworkChannel> channel_;
};

}  // namespace tarvo
