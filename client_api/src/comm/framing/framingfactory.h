// Builds the framing of one connection once connect has decided how the device is reached:
// over the relay only (standard), UDP first with the relay as second choice (direct), or one
// UDP dialogue at a time with a legacy device on the local network (local micro).
//
// Each returns the new framing, already connecting, or an empty pointer when none could be
// built; only the standard framing can fail here (no relay candidate), and a connection data
// without a crypto helper gives no packet framing either. Failures are logged on FRAMING.
#pragma once

#include <memory>
#include <string>

namespace tarvo {

class ClientPeerConnectData;
class ConnectionData;
class Framing;
class Transceiver;
class UTarvoConnection;
struct Nsi;

namespace FramingFactory {

// The connection's name: the Nsi printed "(cp.sp.ext)", then a blank and `text` unless the
// text is empty.
std::string framingName(const Nsi& nsi, const std::string& text);

// The relay only: empty (and "No Transceiver created: fb=0" logged) without relay candidates.
std::shared_ptr<Framing> createStandardFraming(const ConnectionData& data, const std::string& text);
std::shared_ptr<Framing> createStandardFraming(const ClientPeerConnectData& data,
                                               const std::string& text);

// `udp` first (may be empty); the relay as second choice only when the device understands tags
// and candidates exist. Sets the crypto helper's sequence to 3 first. Without either
// transceiver the framing is returned and fails its connect at once.
std::shared_ptr<Framing> createDirectFraming(const ConnectionData& data, const std::string& text,
                                             std::shared_ptr<Transceiver> udp);

// One dialogue of `connection` per request; the receive queue is "ClientPeer" + the name.
std::shared_ptr<Framing> createLocalMicroFraming(std::shared_ptr<UTarvoConnection> connection,
                                                 const Nsi& nsi, const std::string& text);

}  // namespace FramingFactory
}  // namespace tarvo
