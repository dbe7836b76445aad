// A message that carries one protocol packet between the connection layer and the automata.
// The connection layer's facade message derives from it; the web-socket channel sends only
// messages of this kind.
#pragma once

#include "framework/message.h"

class PacketMessage : public Message, public SerializableMessage {
 public:
  using Message::Message;
};
