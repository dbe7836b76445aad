// Payloads of the reliable streams: WINDOW (0x3D, the stream window bytes) and SACK (0x41,
// selective acknowledgement pairs).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "comm/packet/payload.h"

namespace tarvo {

class PayloadWindow : public Payload {
 public:
  // Type 0x3D, length 4 + count; with no bytes the payload is CREATED (never sent).
  PayloadWindow(const std::uint8_t* bytes, std::size_t count);
  // At least one byte.
  explicit PayloadWindow(IBuffer& window);

  bool encode(OBuffer& out) const override;
  // False when there are no bytes.
  bool window(const std::uint8_t*& bytes, std::size_t& size) const override;
  void print(std::ostream& out) const override;

 private:
  std::vector<std::uint8_t> data_;
};

class PayloadSack : public Payload {
 public:
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  static constexpr std::size_t kMaxPairs = 4;

  // Type 0x41; only the first four pairs are kept; length 4 + 8 x pairs.
  explicit PayloadSack(const std::vector<Pair>& pairs);
  // Body size / 8 pairs of (start, end); leftover bytes are excess.
  explicit PayloadSack(IBuffer& window);

  bool encode(OBuffer& out) const override;
  void print(std::ostream& out) const override;
  std::vector<Pair> pairs() const { return pairs_; }

 private:
  std::vector<Pair> pairs_;
};

}  // namespace tarvo
