/*
 * Converts the addressing payloads between UDP endpoints or URLs and their wire bytes. A receive
 * constructor sets DECODED only once the fields it requires have been read, and an encode() that
 * fails moves the buffer back to where it began. PayloadGW builds on PayloadEP: it reuses its
 * reading of address and port and its encodeBody(), then adds its own nsi and id. PayloadGWWS
 * stands apart, with a URL in place of the endpoint.
 */
#include "comm/packet/payloadendpoint.h"

#include "base/endpoint.h"
#include "base/log.h"
#include "util/address_util.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {
// The 4-byte header, then address (4) and port (2): 10 bytes.
constexpr std::size_t kEpLength = Payload::kHeaderSize + 6;
}  // namespace

// ---- EP

PayloadEP::PayloadEP(const UdpEndpoint& endpoint)
    : Payload(PayloadType::EP, kFlagOptional, kEpLength, ENCODABLE), endpoint_(endpoint) {}

PayloadEP::PayloadEP(IBuffer& window) : Payload(PayloadType::EP, window) {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  if (window.remaining() < 6 || !window.readU32(address) || !window.readU16(port)) {
    TLOG(user1) << "Can't read EP";
    return;
  }
  endpoint_ = UdpEndpoint(boost::asio::ip::address_v4(address), port);
  // PayloadGW's constructor runs after this one and checks this flag to learn whether the window
  // now stands at the nsi.
  decoded_ = true;
  state_ = DECODED;
}

// An address without an IPv4 form is logged and written as 0 with its port; it does not make the
// encoding fail.
bool PayloadEP::encodeBody(OBuffer& out) const {
  const std::optional<boost::asio::ip::address_v4> address = ipv4Form(endpoint_.address());
  if (!address) {
    TLOG(warn) << "Cannot convert address " << endpoint_ << " to an 32bit ipv4 address";
  }
  return out.writeU32(address ? address->to_uint() : 0) && out.writeU16(endpoint_.port());
}

bool PayloadEP::encode(OBuffer& out) const {
  // Taken before the header, so that goBack() also drops a header whose body did not fit.
  std::uint8_t* start = out.position();
  if (encodeHeader(out) && encodeBody(out)) return true;
  out.goBack(start);
  return false;
}

bool PayloadEP::udpEndpoint(UdpEndpoint& endpoint) const {
  endpoint = endpoint_;
  return true;
}

bool PayloadEP::endpoint(Endpoint& endpoint) const {
  endpoint = Endpoint(endpoint_);
  return true;
}

void PayloadEP::print(std::ostream& out) const {
  printHeader(out, "EP");
  out << "endpoint     : " << endpoint_ << '\n';
}

// ---- GW

PayloadGW::PayloadGW(const UdpEndpoint& endpoint, std::uint32_t nsi, GatewayConnectionId id)
    : PayloadEP(endpoint), nsi_(nsi), id_(std::move(id)) {
  // The PayloadEP constructor has set the EP type, the optional flag and length 10, so all three
  // are replaced here. With a 20-byte id the length becomes 10 + 4 + 20 = 34, with an empty one
  // 14.
  type_ = PayloadType::GW;
  setFlags(0);
  setSendLength(kEpLength + 4 + id_.bytes().size());
}

PayloadGW::PayloadGW(IBuffer& window) : PayloadEP(window) {
  type_ = PayloadType::GW;
  if (!decoded_) return;
  // PayloadEP left the state at DECODED after the address; it is taken back until the nsi has been
  // read too.
  state_ = DECODE_ERROR;
  if (!window.readU32(nsi_)) {
    TLOG(user1) << "Can't read GW";
    return;
  }
  // A missing id leaves it empty; its bytes then count as excess.
  if (window.remaining() >= GatewayConnectionId::kSize) id_.decode(window);
  state_ = DECODED;
}

bool PayloadGW::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  if (encodeHeader(out) && encodeBody(out) && out.writeU32(nsi_) && id_.encode(out)) return true;
  out.goBack(start);
  return false;
}

bool PayloadGW::gateway(UdpEndpoint& endpoint, std::uint32_t* nsi, GatewayConnectionId* id) const {
  endpoint = endpoint_;
  if (nsi != nullptr) *nsi = nsi_;
  if (id != nullptr) *id = id_;
  return true;
}

void PayloadGW::print(std::ostream& out) const {
  printHeader(out, "GW");
  out << "gateway      : " << endpoint_ << "  nsi: " << nsi_ << " (" << id_ << ")" << '\n';
}

// ---- GWWS

PayloadGWWS::PayloadGWWS(std::string url, std::uint32_t nsi, GatewayConnectionId id)
    : Payload(PayloadType::GWWS, 0, kHeaderSize, ENCODABLE),
      url_(std::move(url)),
      nsi_(nsi),
      id_(std::move(id)) {
  // The 2 is the URL's length field: a 20-byte URL with a 20-byte id gives 4 + 2 + 20 + 4 + 20 =
  // 50.
  setSendLength(kHeaderSize + 2 + url_.size() + 4 + id_.bytes().size());
}

PayloadGWWS::PayloadGWWS(IBuffer& window) : Payload(PayloadType::GWWS, window) {
  std::string url;
  if (!window.readString16(url)) {
    TLOG(user1) << "Can't read url";
    return;
  }
  url_ = std::move(url);
  if (!window.readU32(nsi_)) {
    TLOG(user1) << "Can't read GW";
    return;
  }
  // Unlike in PayloadGW the id is required; without it the state is not DECODED, although url_ and
  // nsi_ are already filled.
  if (!id_.decode(window)) {
    TLOG(user1) << "Can't read GW id";
    return;
  }
  TLOG(trace) << "url: " << url_;
  TLOG(trace) << " nsi: " << nsi_;
  TLOG(trace) << " gwId: " << id_;
  TLOG(trace) << "url: " << url_ << " nsi: " << nsi_ << " gwId: " << id_;
  state_ = DECODED;
}

bool PayloadGWWS::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  if (encodeHeader(out) && out.writeString16(url_) && out.writeU32(nsi_) && id_.encode(out)) {
    return true;
  }
  out.goBack(start);
  return false;
}

// The reference points into this payload and must not outlive it.
const std::string& PayloadGWWS::url(std::uint32_t* nsi, GatewayConnectionId* id) const {
  if (nsi != nullptr) *nsi = nsi_;
  if (id != nullptr) *id = id_;
  return url_;
}

void PayloadGWWS::print(std::ostream& out) const {
  out << "Payload GW WS url: " << url_ << " nsi: " << nsi_ << " gwID " << id_;
}

}  // namespace tarvo
