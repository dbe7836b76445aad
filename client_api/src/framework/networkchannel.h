// The base of the channels through which automata exchange packets with peers: the UDP
// channel and the web-socket channel. Endpoints hold weak references to the channel a packet
// came through so that an answer can go back the same way.
//
// For now this is only the abstract type those references need. The framework completes it:
// `NetworkChannel` becomes a `Channel` holding the message factory and the automata list, with
// the pure operations canSendTo, sendData, sendBuffer and sendMessage (each taking an Endpoint).
// Like the framework's other classes it lives outside namespace tarvo.
#pragma once

class NetworkChannel {
 public:
  virtual ~NetworkChannel() = default;
};
