/*
 * Holds the outcome of a connect and renders it as text. createFraming hands the whole object to
 * FramingFactory, so the connect info, relay candidates and crypto helper must be set before it is
 * called. toString and the stream operator both go through the virtual print, so an override of
 * print changes both.
 */
#include "comm/framing/connection_data.h"

#include <sstream>

#include "comm/framing/framing.h"
#include "comm/framing/framingfactory.h"
#include "comm/handshake/cryptohelper.h"

namespace tarvo {

ConnectionData::ConnectionData(std::shared_ptr<CryptoHelper> crypto) : crypto_(std::move(crypto)) {}

ConnectionData::~ConnectionData() = default;

void ConnectionData::setConnectInfo(const Nsi& nsi, std::uint8_t protocol,
                                    const PeerCapability& capability) {
  nsi_ = nsi;
  protocol_ = protocol;
  capability_ = capability;
}

std::shared_ptr<Framing> ConnectionData::createFraming(const std::string& text) {
  return FramingFactory::createStandardFraming(*this, text);
}

void ConnectionData::print(std::ostream& out) const {
  const bool direct = !direct_.address().is_unspecified() || direct_.port() != 0;
  // Without the cast the protocol byte would be written as a character: 65 would show as A.
  out << nsi_ << " PROTO=" << static_cast<unsigned>(protocol_)
      << " FB=" << (fallbacks_.empty() ? 0 : 1) << " DIRECT=" << (direct ? 1 : 0)
      << " CRYPTO=" << (crypto_ ? 1 : 0)
      << " NULLCRYPTO=" << (crypto_ && crypto_->isNullCrypto() ? 1 : 0);
}

std::string ConnectionData::toString() const {
  std::ostringstream out;
  print(out);
  return out.str();
}

std::string ConnectionData::connectName(int connect) {
  switch (connect) {
    case FAILURE:
      return "FAILURE";
    case UDT:
      return "UDT";
    case TCP:
      return "TCP";
    case UDP:
      return "UDP";
    default:
      return std::to_string(connect);
  }
}

std::ostream& operator<<(std::ostream& out, const ConnectionData& data) {
  data.print(out);
  return out;
}

}  // namespace tarvo
