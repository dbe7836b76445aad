// What an endpoint may refer to besides its address: the channel a packet came through and a
// web-socket connection of the relay. The endpoint keeps weak references to these bases only;
// the network channels and the web-socket connections of the higher layers derive from them,
// and their users turn a reference back into their own type.
#pragma once

namespace tarvo {

class EndpointChannel {
 public:
  virtual ~EndpointChannel() = default;

 protected:
  EndpointChannel() = default;
};

class EndpointConnection {
 public:
  virtual ~EndpointConnection() = default;

 protected:
  EndpointConnection() = default;
};

}  // namespace tarvo
