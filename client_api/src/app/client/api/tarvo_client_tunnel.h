// The tunnel facade: the singleton behind the three tunnel functions of the C interface. It
// hands out tunnel handles (counting up from a pseudo-random start), checks the arguments and
// answers information queries; the tunnels themselves are `SimpleProxy` objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "tarvo_client_api.h"

namespace tarvo {

class SimpleProxy;

// The open tunnels by handle.
class TunnelContainer {
 public:
  TunnelContainer();
  // Stores the tunnel under the next free handle (after the last one, wrapping) and returns it.
  std::int32_t add(std::shared_ptr<SimpleProxy> tunnel);
  std::shared_ptr<SimpleProxy> find(std::int32_t handle);
  void remove(std::int32_t handle);
  // Stops every tunnel (results ignored) and forgets them; the counter keeps its value.
  void stopAll();
  std::size_t size();

 private:
  std::map<std::int32_t, std::shared_ptr<SimpleProxy>> tunnels_;
  std::mutex lock_;
  std::int32_t lastHandle_;
};

class TarvoClientTunnel {
 public:
  TarvoClientTunnel();
  ~TarvoClientTunnel();
  TarvoClientTunnel(const TarvoClientTunnel&) = delete;
  TarvoClientTunnel& operator=(const TarvoClientTunnel&) = delete;

  int tunnelOpenTcp(TarvoTunnelHandle* tunnel, TarvoSessionHandle session, int localPort,
                    const char* deviceHost, const char* remoteHost, int remotePort);
  int tunnelInfo(TarvoTunnelHandle tunnel, int selector, int infoSize, void* info);
  int tunnelClose(TarvoTunnelHandle tunnel);
  // The tunnel step of tarvoShutdown: stops and releases every tunnel, then waits (bounded)
  // for connect threads still running.
  void shutdown();

  // How long shutdown waits for connect threads.
  static constexpr std::chrono::milliseconds kConnectThreadWait{20000};

 private:
  std::shared_ptr<SimpleProxy> find(TarvoTunnelHandle handle);

  std::unique_ptr<TunnelContainer> container_;
};

std::shared_ptr<TarvoClientTunnel> clientTunnel(bool reset = false);

// A remote host the opening line can carry as it is: empty, or letters, digits, ".", "-" and
// ":" (a host name, an IPv4 address or an IPv6 literal), at most 253 bytes.
bool isTunnelRemoteHost(const char* host);

}  // namespace tarvo
