/*
 * Handles two stream-control payloads: WINDOW, an opaque byte string that must not be empty, and
 * SACK, a list of pairs of 32-bit values. Each is either built from the caller's data, which is
 * copied, or parsed from a receive window, and encode rewinds the output if any write fails.
 */
#include "comm/packet/payloadstream.h"

#include "base/log.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

PayloadWindow::PayloadWindow(const std::uint8_t* bytes, std::size_t count)
    : Payload(PayloadType::WINDOW, 0, kHeaderSize + (bytes != nullptr ? count : 0), ENCODABLE) {
  if (bytes == nullptr || count == 0) {
    // Without bytes the payload drops back from ENCODABLE to CREATED, since an empty window is not
    // a valid one to send; the receiving constructor refuses an empty body too.
    state_ = CREATED;
    return;
  }
  if (state_ == ENCODABLE) data_.assign(bytes, bytes + count);
}

PayloadWindow::PayloadWindow(IBuffer& window) : Payload(PayloadType::WINDOW, window) {
  if (window.remaining() == 0 || !window.readVector(data_, window.remaining())) {
    TLOG(user1) << "Can't read Win";
    return;
  }
  state_ = DECODED;
}

bool PayloadWindow::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  if (encodeHeader(out) && out.writeVector(data_)) return true;
  out.goBack(start);
  return false;
}

bool PayloadWindow::window(const std::uint8_t*& bytes, std::size_t& size) const {
  // On false both outputs are left untouched. On success the pointer refers to data_ and is valid
  // only as long as this object.
  if (data_.empty()) return false;
  bytes = data_.data();
  size = data_.size();
  return true;
}

void PayloadWindow::print(std::ostream& out) const {
  printHeader(out, "WINDOW");
  out << "Size/data    : " << data_.size() << '\n' << HexDump(data_);
}

// ---- SACK

PayloadSack::PayloadSack(const std::vector<Pair>& pairs)
    : Payload(PayloadType::SACK, 0, kHeaderSize, ENCODABLE),
      pairs_(pairs.begin(), pairs.size() > kMaxPairs ? pairs.begin() + kMaxPairs : pairs.end()) {
  // The length is set here because it depends on pairs_ after the cut to the first kMaxPairs
  // entries; using the argument's size would announce pairs that encode never writes. Three pairs
  // give 4 + 24 = 28.
  setSendLength(kHeaderSize + 8 * pairs_.size());
}

PayloadSack::PayloadSack(IBuffer& window) : Payload(PayloadType::SACK, window) {
  // Integer division ignores an incomplete pair at the end: 20 octets give 2 pairs. An empty body
  // gives none and still ends as DECODED.
  const std::size_t n = window.remaining() / 8;
  for (std::size_t i = 0; i < n; ++i) {
    Pair pair;
    if (!window.readU32(pair.first) || !window.readU32(pair.second)) {
      TLOG(user1) << "Can't read Sack";
      return;
    }
    pairs_.push_back(pair);
  }
  state_ = DECODED;
}

bool PayloadSack::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  bool ok = encodeHeader(out);
  for (std::size_t i = 0; ok && i < pairs_.size(); ++i) {
    ok = out.writeU32(pairs_[i].first) && out.writeU32(pairs_[i].second);
  }
  if (!ok) out.goBack(start);
  return ok;
}

void PayloadSack::print(std::ostream& out) const {
  printHeader(out, "SACK");
  out << "Pairs= " << pairs_.size() << '\n' << " - ";
  for (const Pair& pair : pairs_) out << " [" << pair.first << "," << pair.second << "]";
  out << '\n';
}

}  // namespace tarvo
