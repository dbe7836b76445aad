// Statistics items and the statistics payloads.
//
// An item is one octet id, one octet length (value width + 2) and the value big-endian; the
// item classes are instances of `StatsInfoTemplate`. The item-list payloads (SYSTEM_INFO,
// STREAM_STATS, CONNECTION_INFO) carry items back to back; malformed items are skipped, never
// read past. The fixed-layout payloads are STATS (0x42), CONNECT_STATS (0x43),
// RENDEZVOUS_STATS (0x44), CONNECTION_STATS (0x45) and ATTACH_STATS (0x46).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "comm/packet/payload.h"
#include "comm/packet/stats_info.h"
#include "util/buffer.h"

namespace tarvo {

// Value type of items that hold an IPv4 address (most significant byte first).
struct SIIpV4 {};

// How a value type shows in `toJson`; specialised per value type.
template <class Value>
struct StatsValueJson;

template <>
struct StatsValueJson<bool> {
  static Json::Value toJson(std::uint32_t stored) { return Json::Value(stored != 0); }
};
template <>
struct StatsValueJson<std::uint16_t> {
  static Json::Value toJson(std::uint32_t stored) { return Json::Value(static_cast<int>(stored)); }
};
template <>
struct StatsValueJson<std::uint32_t> {
  static Json::Value toJson(std::uint32_t stored) {
    return Json::Value(static_cast<Json::UInt>(stored));
  }
};
template <>
struct StatsValueJson<SIIpV4> {
  static Json::Value toJson(std::uint32_t stored);
};

// The name table of a vocabulary (item enum); specialised per vocabulary.
template <class Enum>
struct StatsVocabulary;

// The stored value as exactly its width in bytes, big-endian.
template <class Stored>
std::vector<std::uint8_t> encodeStatsValue(Stored value) {
  std::vector<std::uint8_t> bytes(sizeof(Stored));
  for (std::size_t i = 0; i < sizeof(Stored); ++i) {
    bytes[sizeof(Stored) - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return bytes;
}

// A value of the stored type's width from the start of the window; nothing when it is short.
template <class Stored>
std::optional<Stored> readStatsValue(IBuffer& window) {
  static_assert(sizeof(Stored) == 1 || sizeof(Stored) == 2 || sizeof(Stored) == 4,
                "items are 8, 16 or 32 bits wide");
  if constexpr (sizeof(Stored) == 1) {
    std::uint8_t v = 0;
    if (!window.readU8(v)) return std::nullopt;
    return v;
  } else if constexpr (sizeof(Stored) == 2) {
    std::uint16_t v = 0;
    if (!window.readU16(v)) return std::nullopt;
    return v;
  } else {
    std::uint32_t v = 0;
    if (!window.readU32(v)) return std::nullopt;
    return v;
  }
}

// One item: the raw wire value in its stored type; the value type decides how it shows.
template <class Stored, class Value, std::uint8_t Id, class Enum>
class StatsInfoTemplate : public StatsInfo {
 public:
  using StoredType = Stored;
  static constexpr std::uint8_t kId = Id;

  explicit StatsInfoTemplate(Stored value) : value_(value) {}

  std::size_t length() const override { return sizeof(Stored) + 2; }
  bool encode(OBuffer& out) const override {
    if (!out.writeU8(Id) || !out.writeU8(static_cast<std::uint8_t>(sizeof(Stored) + 2))) {
      return false;
    }
    if constexpr (sizeof(Stored) == 1) {
      return out.writeU8(static_cast<std::uint8_t>(value_));
    } else if constexpr (sizeof(Stored) == 2) {
      return out.writeU16(static_cast<std::uint16_t>(value_));
    } else {
      return out.writeU32(static_cast<std::uint32_t>(value_));
    }
  }
  std::string name() const override { return StatsVocabulary<Enum>::itemName(Id); }
  Json::Value toJson() const override { return StatsValueJson<Value>::toJson(value_); }

  Stored value() const { return value_; }

 private:
  Stored value_;
};

// An item of class ItemClass read from the start of the window; null when the window is short.
template <class ItemClass>
std::shared_ptr<StatsInfo> readStatsItem(IBuffer& window) {
  const std::optional<typename ItemClass::StoredType> value =
      readStatsValue<typename ItemClass::StoredType>(window);
  if (!value) return nullptr;
  return std::make_shared<ItemClass>(*value);
}

// "unknown(" + decimal + ")": the name of a value or id that a table does not list.
std::string unknownStatsName(unsigned value);

// Base of the three item-list payloads.
class PayloadStatsItemList : public Payload {
 public:
  using Item = std::shared_ptr<StatsInfo>;
  // Maps an item id to its class and reads the value from the sub-window; null for an id the
  // vocabulary does not list (logged) or a value shorter than its width.
  using DecodeItem = Item (*)(std::uint8_t id, IBuffer& window);

  // Appends an item at the end.
  void add(Item item);
  const std::vector<Item>& items() const { return items_; }

  // 4 + the items' lengths.
  std::size_t length() const override;
  // Header and items; the header's length is then set to the bytes written. Rewinds and logs
  // "Could not encode payload" when something does not fit.
  bool encode(OBuffer& out) const override;
  // Prints nothing.
  void print(std::ostream& out) const override;

 protected:
  // Send side: empty, flags 0, ENCODABLE.
  explicit PayloadStatsItemList(std::uint8_t type);
  // Receive side: every item of the body; never fails.
  PayloadStatsItemList(std::uint8_t type, IBuffer& window, DecodeItem decodeItem);

 private:
  std::vector<Item> items_;
};

// ---- fixed-layout payloads

class PayloadStats : public Payload {
 public:
  // Type 0x42, length 5. 4: the connection settled; 5: the attempt failed or was cancelled.
  explicit PayloadStats(std::uint8_t statsType);
  explicit PayloadStats(IBuffer& window);

  bool encode(OBuffer& out) const override;
  void print(std::ostream& out) const override;
  std::uint8_t statsType() const { return statsType_; }

 private:
  std::uint8_t statsType_ = 0;
};

class PayloadConnectStats : public Payload {
 public:
  explicit PayloadConnectStats(IBuffer& window);

  bool encode(OBuffer& out) const override;
  void print(std::ostream& out) const override;
  std::uint8_t version() const { return version_; }
  std::uint8_t connectionType() const { return connectionType_; }

 private:
  std::uint8_t version_ = 0;
  std::uint8_t connectionType_ = 0;
};

class PayloadRendezvousStats : public Payload {
 public:
  // Type 0x44, length 11, version 1: the rendezvous' IPX flags (own, peer) and its counts of
  // ports and sockets opened (each cut to 16 bits).
  PayloadRendezvousStats(std::uint8_t ipxMeFlags, std::uint8_t ipxPeerFlags,
                         std::uint32_t portsOpened, std::uint32_t socketsOpened);
  explicit PayloadRendezvousStats(IBuffer& window);

  bool encode(OBuffer& out) const override;
  void print(std::ostream& out) const override;
  std::uint8_t ipxMeFlags() const { return ipxMeFlags_; }
  std::uint8_t ipxPeerFlags() const { return ipxPeerFlags_; }
  std::uint16_t portsOpened() const { return portsOpened_; }
  std::uint16_t socketsOpened() const { return socketsOpened_; }

 private:
  std::uint8_t ipxMeFlags_ = 0;
  std::uint8_t ipxPeerFlags_ = 0;
  std::uint16_t portsOpened_ = 0;
  std::uint16_t socketsOpened_ = 0;
};

class PayloadConnectionStats : public Payload {
 public:
  explicit PayloadConnectionStats(IBuffer& window);

  bool encode(OBuffer& out) const override;
  void print(std::ostream& out) const override;
  const std::uint32_t* counters() const { return counters_; }

 private:
  std::uint32_t counters_[5] = {};
};

class PayloadAttachStats : public Payload {
 public:
  explicit PayloadAttachStats(IBuffer& window);

  bool encode(OBuffer& out) const override;
  void print(std::ostream& out) const override;
  std::uint8_t attachByte1() const { return attachByte1_; }
  std::uint8_t attachByte2() const { return attachByte2_; }

 private:
  std::uint8_t attachByte1_ = 0;
  std::uint8_t attachByte2_ = 0;
};

}  // namespace tarvo
