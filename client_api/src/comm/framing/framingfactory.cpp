/*
 * Gathers the name, crypto helper, tag capability and relay candidates from the connection data
 * and turns them into a framing. The two packet variants check these parts first, log why they
 * give up, and otherwise hand everything to PacketFraming::create, which begins connecting at
 * once. The position of a transceiver there sets its preference: UDP goes in the first slot, the
 * relay in the second. The local variant needs no crypto helper and only wraps the given micro
 * connection.
 */
#include "comm/framing/framingfactory.h"

#include <sstream>
#include <utility>

#include "app/clientpeer/clientpeer_connect_data.h"
#include "base/log.h"
#include "base/nsi.h"
#include "comm/framing/connection_data.h"
#include "comm/framing/framingmicrolocal.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/payloadcapability.h"

TARVO_LOG_MODULE(FRAMING)

namespace tarvo {
namespace FramingFactory {
namespace {

// Capability bit 5: the device reads packet tags.
constexpr int kTagBit = 5;

TransceiverFB::Candidates candidatesOf(const ConnectionData& data) {
  // Held in a named local so that both iterators below come from the same set.
  const ConnectionData::FallbackSet set = data.getFallbackConnections();
  return TransceiverFB::Candidates(set.begin(), set.end());
}

}  // namespace

std::string framingName(const Nsi& nsi, const std::string& text) {
  std::ostringstream out;
  out << nsi;
  if (!text.empty()) out << ' ' << text;
  return out.str();
}

std::shared_ptr<Framing> createStandardFraming(const ConnectionData& data,
                                               const std::string& text) {
  std::shared_ptr<CryptoHelper> crypto = data.getCryptoHelper();
  const std::string name = framingName(data.nsi(), text);
  const bool tagged = data.peerCapability().test(kTagBit);
  const TransceiverFB::Candidates candidates = candidatesOf(data);
  // Checked before the crypto helper, so when both are missing the log names the relay.
  if (candidates.empty()) {
    TLOG(error) << name << " No Transceiver created: fb=" << 0;
    return nullptr;
  }
  if (!crypto) {
    // A packet framing cannot protect a single packet without it.
    TLOG(error) << name << " No framing created: no CryptoHelper";
    return nullptr;
  }
  std::shared_ptr<TransceiverFB> relay = TransceiverFB::create(name, candidates, tagged);
  if (!relay) {
    // Here candidates existed but gave no transceiver; fb=1 tells this apart from the fb=0 case
    // above.
    TLOG(error) << name << " No Transceiver created: fb=" << 1;
    return nullptr;
  }
  TLOG(info) << name << " Connecting using Standard Framing with "
             << (relay->tagged() ? "TAGs" : "no tags") << " and TCP";
  // With the first slot empty, PacketFraming counts UDP as failed from the start and takes the
  // relay as soon as it connects.
  return PacketFraming::create(name, std::move(crypto), nullptr, std::move(relay),
                               data.getStatisticsClient());
}

std::shared_ptr<Framing> createStandardFraming(const ClientPeerConnectData& data,
                                               const std::string& text) {
  // The cast selects the ConnectionData overload; without it this function would call itself
  // endlessly.
  return createStandardFraming(static_cast<const ConnectionData&>(data), text);
}

std::shared_ptr<Framing> createDirectFraming(const ConnectionData& data, const std::string& text,
                                             std::shared_ptr<Transceiver> udp) {
  std::shared_ptr<CryptoHelper> crypto = data.getCryptoHelper();
  const std::string name = framingName(data.nsi(), text);
  const bool tagged = data.peerCapability().test(kTagBit);
  if (!crypto) {
    TLOG(error) << name << " No framing created: no CryptoHelper";
    return nullptr;
  }
  // The rendezvous used sequences 0 to 2 on the same path.
  crypto->setSequence(3);
  std::shared_ptr<TransceiverFB> relay;
  const TransceiverFB::Candidates candidates = candidatesOf(data);
  // An empty relay is no error here, unlike in the standard framing: UDP is then the only
  // candidate.
  if (tagged && !candidates.empty()) relay = TransceiverFB::create(name, candidates, true);
  TLOG(info) << name << " Connecting using Standard Framing with possibly direct connection and "
             << "fallback";
  return PacketFraming::create(name, std::move(crypto), std::move(udp), std::move(relay),
                               data.getStatisticsClient());
}

std::shared_ptr<Framing> createLocalMicroFraming(std::shared_ptr<UTarvoConnection> connection,
                                                 const Nsi& nsi, const std::string& text) {
  const std::string name = framingName(nsi, text);
  TLOG(info) << name << " Connecting using Local Micro Framing";
  return FramingMicroLocal::create("ClientPeer", name, std::move(connection));
}

}  // namespace FramingFactory
}  // namespace tarvo
