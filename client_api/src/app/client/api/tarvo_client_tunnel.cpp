/*
 * Runs local TCP tunnels for C callers, each a SimpleProxy tied to a session and a device and
 * known outside by a number. Opening checks the session, then the arguments, starts the proxy and
 * only then adds it to the TunnelContainer, where the info and close calls find it again. The
 * container's single lock guards both the map and the last handle given out. Closing forgets a
 * tunnel only once it has stopped, whereas shutdown stops and drops them all and then waits for
 * connect threads.
 */
#include "app/client/api/tarvo_client_tunnel.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "app/client/api/facade_holder.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/impl/proxy/simple_proxy.h"
#include "app/common/connection/session_interface.h"
#include "base/log.h"
#include "crypto/random.h"
#include "util/url_parts.h"
#include "util/util.h"

TARVO_LOG_MODULE(API)

namespace tarvo {

// ---- TunnelContainer

TunnelContainer::TunnelContainer()
    : lastHandle_(static_cast<std::int32_t>(Random(false).nextUint32().value_or(0))) {}

// Counts on from the last handle, which starts at a random value, and skips numbers still in use.
// A closed tunnel's number comes back only after the counter has gone all the way round. Zero and
// negative numbers are ordinary handles here, so neither can serve as a mark for "no tunnel".
std::int32_t TunnelContainer::add(std::shared_ptr<SimpleProxy> tunnel) {
  const std::lock_guard<std::mutex> guard(lock_);
  do {
    // The step is done unsigned because signed overflow is undefined: 2147483647 becomes
    // 2147483648 and, cast back, -2147483648.
    lastHandle_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(lastHandle_) + 1u);
  } while (tunnels_.count(lastHandle_) != 0);
  tunnels_[lastHandle_] = std::move(tunnel);
  return lastHandle_;
}

std::shared_ptr<SimpleProxy> TunnelContainer::find(std::int32_t handle) {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = tunnels_.find(handle);
  return found == tunnels_.end() ? nullptr : found->second;
}

void TunnelContainer::remove(std::int32_t handle) {
  // Declared ahead of the guard so that the proxy is released after the lock. An unknown handle is
  // simply ignored.
  std::shared_ptr<SimpleProxy> removed;
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = tunnels_.find(handle);
  if (found == tunnels_.end()) return;
  removed = std::move(found->second);
  tunnels_.erase(found);
}

void TunnelContainer::stopAll() {
  std::map<std::int32_t, std::shared_ptr<SimpleProxy>> stopped;
  const std::lock_guard<std::mutex> guard(lock_);
  // The proxies are stopped with the lock held, so add, find and remove wait until the loop is
  // done, and stop() must not call back into this container. Its result is not looked at: every
  // tunnel is dropped by the swap below.
  for (auto& entry : tunnels_) entry.second->stop();
  stopped.swap(tunnels_);
}

std::size_t TunnelContainer::size() {
  const std::lock_guard<std::mutex> guard(lock_);
  return tunnels_.size();
}

// ---- TarvoClientTunnel

bool isTunnelRemoteHost(const char* host) {
  // Null counts as allowed because tunnelOpenTcp passes an empty string in its place. An empty
  // string passes too, as the loop then has nothing to check.
  if (host == nullptr) return true;
  const std::size_t length = std::strlen(host);
  // A name of 253 characters still passes; one of 254 does not.
  if (length > 253) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = host[i];
    // Explicit ranges keep the test independent of the locale. The colon admits an IPv6 address in
    // plain form, but square brackets, spaces and line breaks are refused.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    if (!allowed) return false;
  }
  return true;
}

TarvoClientTunnel::TarvoClientTunnel() : container_(std::make_unique<TunnelContainer>()) {}

TarvoClientTunnel::~TarvoClientTunnel() = default;

std::shared_ptr<SimpleProxy> TarvoClientTunnel::find(TarvoTunnelHandle handle) {
  // Where the handle type is wider than 32 bits, a plain cast could hit the wrong tunnel:
  // 4294967297 would turn into 1. Such values are treated as unknown instead.
  if (handle < std::numeric_limits<std::int32_t>::min() ||
      handle > std::numeric_limits<std::int32_t>::max()) {
    return nullptr;
  }
  return container_->find(static_cast<std::int32_t>(handle));
}

int TarvoClientTunnel::tunnelOpenTcp(TarvoTunnelHandle* tunnel, TarvoSessionHandle sessionHandle,
                                     int localPort, const char* deviceHost, const char* remoteHost,
                                     int remotePort) {
  std::shared_ptr<SessionInterface> session;
  // The session is checked before the arguments, so a bad session is reported even when a port or
  // host is wrong as well.
  const int status = clientFacade()->checkSession(sessionHandle, session);
  if (status != TARVO_OK) return status;
  if (!session) return TARVO_INVALID_SESSION;
  // Arguments the tunnel cannot use as given: a missing device or result pointer, a port that
  // is no TCP port, and a remote host that would add fields or lines to the opening line.
  if (tunnel == nullptr || deviceHost == nullptr || localPort < 0 || localPort > 65535 ||
      remotePort < 0 || remotePort > 65535 || !isTunnelRemoteHost(remoteHost)) {
    TLOG(warn) << "Tunnel to " << (deviceHost != nullptr ? deviceHost : "(null)")
               << " refused: illegal parameter";
    return TARVO_ILLEGAL_PARAMETER;
  }

  // Blanks and line ends around the name are dropped before a host is looked for. If none is
  // found, the trimmed text is the device.
  const std::string trimmed = trimChars(deviceHost, " \t\r\n");
  std::string device = trimmed;
  std::string host;
  if (urlGetHost(trimmed, host)) device = host;

  auto proxy = std::make_shared<SimpleProxy>(session, static_cast<std::uint16_t>(localPort), device,
                                             remoteHost != nullptr ? remoteHost : "", remotePort);
  // A proxy that does not start is never added, and `tunnel` stays unwritten.
  if (!proxy->start()) {
    TLOG(warn) << "Could not start proxy";
    return TARVO_FAILED;
  }
  const std::int32_t handle = container_->add(std::move(proxy));
  *tunnel = handle;
  TLOG(info) << "Opened tunnel to " << deviceHost << " on session handle " << sessionHandle
             << ", resulting tunnel handle " << handle;
  return TARVO_OK;
}

int TarvoClientTunnel::tunnelInfo(TarvoTunnelHandle handle, int selector, int infoSize,
                                  void* info) {
  if (!clientFacade()->isInitialized()) return TARVO_API_NOT_INITIALIZED;
  std::shared_ptr<SimpleProxy> tunnel = find(handle);
  if (!tunnel) return TARVO_INVALID_TUNNEL;

  // The host's byte order (little-endian on the platforms built for).
  std::int32_t value32 = 0;
  std::uint16_t value16 = 0;
  const void* value = &value32;
  int width = 4;
  // The cast turns a negative selector into a large number, so -1 ends in the default branch.
  switch (static_cast<unsigned>(selector)) {
    case 0:
      value32 = 1;
      break;
    case 1:
      value32 = tunnel->getConnectionType();
      break;
    case 2:
      value32 = tunnel->getLastError();
      break;
    case 3:
      value16 = tunnel->getLocalPort();
      value = &value16;
      width = 2;
      break;
    default:
      return TARVO_ILLEGAL_PARAMETER;
  }
  // With no room for a value the call just tests the tunnel and the selector, both of which have
  // been checked by this point.
  if (info == nullptr || infoSize == 0) return TARVO_OK;
  // Also refuses a negative size before it is cast to size_t.
  if (infoSize < width) return TARVO_ILLEGAL_PARAMETER;
  // Clearing the rest lets a caller read a 2-byte port through a wider integer. Port 8080 in a
  // 4-byte buffer gives the bytes 90 1F 00 00 in hex, which is 8080 again in little-endian order.
  if (infoSize > width) std::memset(info, 0, static_cast<std::size_t>(infoSize));
  std::memcpy(info, value, static_cast<std::size_t>(width));
  return TARVO_OK;
}

int TarvoClientTunnel::tunnelClose(TarvoTunnelHandle handle) {
  if (!clientFacade()->isInitialized()) return TARVO_API_NOT_INITIALIZED;
  std::shared_ptr<SimpleProxy> tunnel = find(handle);
  if (!tunnel) {
    TLOG(warn) << "Invalid tunnel handle " << handle;
    return TARVO_INVALID_TUNNEL;
  }
  TLOG(trace) << "Closing tunnel " << handle;
  // If stopping fails, the tunnel stays in the container, so its handle remains valid and the
  // close can be tried again.
  if (!tunnel->stop()) {
    TLOG(warn) << "Could not close tunnel " << handle;
    return TARVO_FAILED;
  }
  // The narrowing is exact, because find() has already turned away handles outside the 32-bit
  // range.
  container_->remove(static_cast<std::int32_t>(handle));
  TLOG(info) << "Closed tunnel " << handle;
  return TARVO_OK;
}

// The tunnels are stopped before the wait begins. Running out of time only logs a warning with the
// number of threads left, so shutdown does not hang on a connection attempt.
void TarvoClientTunnel::shutdown() {
  container_->stopAll();
  if (!SimpleProxy::waitForConnectThreads(kConnectThreadWait)) {
    TLOG(warn) << "Tunnel connect threads still running: " << SimpleProxy::connectThreads();
  }
}

std::shared_ptr<TarvoClientTunnel> clientTunnel(bool reset) {
  static auto* holder = new FacadeHolder<TarvoClientTunnel>;
  return holder->get(reset);
}

}  // namespace tarvo
