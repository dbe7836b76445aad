// The tunnel facade: the singleton behind the three tunnel functions of the C interface.
#pragma once

#include <memory>

#include "tarvo_client_api.h"

namespace tarvo {

class TarvoClientTunnel {
 public:
  TarvoClientTunnel() = default;
  TarvoClientTunnel(const TarvoClientTunnel&) = delete;
  TarvoClientTunnel& operator=(const TarvoClientTunnel&) = delete;

  int tunnelOpenTcp(TarvoTunnelHandle* tunnel, TarvoSessionHandle session, int localPort,
                    const char* deviceHost, const char* remoteHost, int remotePort);
  int tunnelInfo(TarvoTunnelHandle tunnel, int selector, int infoSize, void* info);
  int tunnelClose(TarvoTunnelHandle tunnel);
  // The tunnel step of tarvoShutdown: stops and releases every tunnel.
  void shutdown();

 private:
  static int unavailable();
};

std::shared_ptr<TarvoClientTunnel> clientTunnel(bool reset = false);

}  // namespace tarvo
