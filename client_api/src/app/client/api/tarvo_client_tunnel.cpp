#include "app/client/api/tarvo_client_tunnel.h"

#include "app/client/api/facade_holder.h"
#include "app/client/api/tarvo_client_facade.h"

namespace tarvo {

int TarvoClientTunnel::unavailable() {
  return clientFacade()->isInitialized() ? TARVO_FAILED : TARVO_API_NOT_INITIALIZED;
}

int TarvoClientTunnel::tunnelOpenTcp(TarvoTunnelHandle*, TarvoSessionHandle, int, const char*,
                                     const char*, int) {
  return unavailable();
}
int TarvoClientTunnel::tunnelInfo(TarvoTunnelHandle, int, int, void*) { return unavailable(); }
int TarvoClientTunnel::tunnelClose(TarvoTunnelHandle) { return unavailable(); }

void TarvoClientTunnel::shutdown() {}

std::shared_ptr<TarvoClientTunnel> clientTunnel(bool reset) {
  static auto* holder = new FacadeHolder<TarvoClientTunnel>;
  return holder->get(reset);
}

}  // namespace tarvo
