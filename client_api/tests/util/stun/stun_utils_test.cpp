// STUN message codec: exact bytes, the RFC 5769 sample vectors and the address accessors.
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"
#include "util/stun/stun_utils.h"

namespace tarvo::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::hex;

// make_address throws on malformed text, so a mistyped address in a table fails the test instead
// of comparing as some default endpoint.
UdpEndpoint ep(const std::string& address, unsigned short port) {
  return UdpEndpoint(boost::asio::ip::make_address(address), port);
}

// Builds a message with a fixed id, the default cookie and no attributes, so that encoded bytes
// are predictable. The id must be at most 24 hex digits, 12 bytes, because the copy has no bound
// of its own; a shorter id leaves the remaining bytes as the constructor set them.
StunMessage withId(std::uint16_t type, const std::string& id) {
  StunMessage message;
  message.messageType = type;
  const Bytes idBytes = hex(id);
  std::copy(idBytes.begin(), idBytes.end(), message.transactionId.bytes.begin());
  return message;
}

// RFC 5769 section 2.1, 2.2 and 2.3 (checked: their FINGERPRINT and MESSAGE-INTEGRITY match).
const Bytes kSampleRequest =
    hex("000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
        "002400046e0001ff80290008932ff9b151263b36000600096576746a3a6836765920202000080014"
        "9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
// The header length 0x003c is 60: attributes of 16, 12, 24 and 8 bytes, each with its 4-byte
// header. The first holds 11 bytes of text and one padding byte, a space.
const Bytes kSampleIpv4Response =
    hex("0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
        "002000080001a147e112a643"
        "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
        "80280004c07d4c96");
// The address attribute grows from 12 to 24 bytes here, so the length is 0x0048, 72. The
// transaction id is the same as in the IPv4 sample, but in this one it is part of the address
// mask.
const Bytes kSampleIpv6Response =
    hex("010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
        "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
        "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
        "80280004c8fb0b4c");

TEST(StunCodecTest, MessageWithoutAttributesIsTheHeaderOnly) {
  const StunMessage message = withId(0x0001, "0102030405060708090a0b0c");
  EXPECT_EQ(message.encode(), hex("0001 0000 2112a442 0102030405060708090a0b0c"));
}

// The header length counts padding while an attribute's own length does not. The 5-byte value
// takes 4 + 5 + 3 = 12 bytes, the 4-byte value 8 and the empty one 4, which gives 24, or 0x0018,
// although the first attribute still states length 5.
TEST(StunCodecTest, AttributesArePaddedWithZerosAndCountPadded) {
  StunMessage message = withId(0x0101, "000000000000000000000001");
  message.attributes.push_back({0x8022, {'a', 'b', 'c', 'd', 'e'}});
  message.attributes.push_back({0x0003, {0, 0, 0, 6}});
  message.attributes.push_back({0x7777, {}});
  EXPECT_EQ(message.encode(), hex("0101 0018 2112a442 000000000000000000000001"
                                  "8022 0005 6162636465 000000"
                                  "0003 0004 00000006"
                                  "7777 0000"));
}

// The flags are separate bits, 2 for the port and 4 for the address, so asking for both gives 6.
// With neither set the attribute is still sent, with a zero value.
TEST(StunCodecTest, BindingRequestAlwaysCarriesChangeRequest) {
  const struct {
    bool changePort;
    bool changeIp;
    Bytes value;
  } cases[] = {{false, false, hex("00000000")},
               {true, false, hex("00000002")},
               {false, true, hex("00000004")},
               {true, true, hex("00000006")}};
  for (const auto& c : cases) {
    const StunMessage request = makeBindingRequest(c.changePort, c.changeIp);
    EXPECT_EQ(request.messageType, kBindingRequest);
    EXPECT_EQ(request.magicCookie, kMagicCookie);
    ASSERT_EQ(request.attributes.size(), 1u);
    EXPECT_EQ(request.attributes[0].type, kChangeRequest);
    EXPECT_EQ(request.attributes[0].value, c.value) << c.changePort << c.changeIp;
    const Bytes encoded = request.encode();
    // 20 header bytes, 4 for the attribute header and 4 for its value make 28. The size is
    // asserted before the iterator arithmetic below, which would be invalid on a shorter result.
    ASSERT_EQ(encoded.size(), 28u);
    Bytes attribute = hex("00030004");
    attribute.insert(attribute.end(), c.value.begin(), c.value.end());
    EXPECT_EQ(Bytes(encoded.begin() + 20, encoded.end()), attribute);
  }
}

// The STUN socket keeps one handler per id, so two requests sharing an id would displace each
// other's handler. The flags are equal here, leaving the id as the only difference.
TEST(StunCodecTest, FreshMessagesGetDifferentTransactionIds) {
  EXPECT_NE(makeBindingRequest(false, false).transactionId,
            makeBindingRequest(false, false).transactionId);
}

TEST(StunCodecTest, EncodeDecodeRoundTrip) {
  StunMessage message = makeBindingRequest(true, false);
  // Three bytes need one byte of padding on the wire. Getting exactly three back shows that
  // decoding steps over the padding without adding it to the value.
  message.attributes.push_back({0x1234, {1, 2, 3}});
  StunMessage decoded;
  ASSERT_TRUE(decoded.decode(message.encode()));
  EXPECT_EQ(decoded.messageType, message.messageType);
  EXPECT_EQ(decoded.magicCookie, message.magicCookie);
  EXPECT_EQ(decoded.transactionId, message.transactionId);
  ASSERT_EQ(decoded.attributes.size(), 2u);
  EXPECT_EQ(decoded.attributes[1].type, 0x1234);
  EXPECT_EQ(decoded.attributes[1].value, (Bytes{1, 2, 3}));
}

TEST(StunCodecTest, DecodeRejectsOnlyAnIncompleteHeader) {
  const Bytes header = hex("0101 0000 2112a442 0102030405060708090a0b0c");
  // Sizes 0 to 19 must all fail, and the full 20 bytes succeed with an empty attribute list. Each
  // round uses a new message, so nothing is carried over from the one before.
  for (std::size_t size = 0; size < header.size(); ++size) {
    StunMessage message;
    EXPECT_FALSE(message.decode(Bytes(header.begin(), header.begin() + size))) << size;
  }
  StunMessage message;
  EXPECT_TRUE(message.decode(header));
  EXPECT_TRUE(message.attributes.empty());
}

// Each tail starts with an attribute of unknown type whose 2-byte value is padded to 4, so the
// next one starts at offset 8. In the cut cases that second attribute lacks part of its type,
// length or value: "value cut" states 8 bytes and has 6. It is dropped, while decode still
// succeeds and keeps the first.
TEST(StunCodecTest, DecodeKeepsUnknownTypesAndDropsATruncatedLastAttribute) {
  const struct {
    const char* name;
    Bytes tail;
    std::size_t attributes;
  } cases[] = {
      {"complete", hex("c001 0002 abcd 0000  0001 0008 0001 1234 0a000001"), 2},
      {"value cut", hex("c001 0002 abcd 0000  0001 0008 0001 1234 0a00"), 1},
      {"length cut", hex("c001 0002 abcd 0000  0001 00"), 1},
      {"type cut", hex("c001 0002 abcd 0000  00"), 1},
      // The last value ends the data; its padding is missing.
      {"unpadded end", hex("c001 0002 abcd"), 1},
  };
  for (const auto& c : cases) {
    Bytes bytes = hex("0101 0000 2112a442 0102030405060708090a0b0c");
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    StunMessage message;
    ASSERT_TRUE(message.decode(bytes)) << c.name;
    // Fatal on purpose, because the next lines index the first attribute.
    ASSERT_EQ(message.attributes.size(), c.attributes) << c.name;
    EXPECT_EQ(message.attributes[0].type, 0xc001) << c.name;
    EXPECT_EQ(message.attributes[0].value, hex("abcd")) << c.name;
  }
}

// The attributes are read up to the end of the data, whatever the header length says. A plain
// mapped address is not masked, so the foreign cookie does not alter it: 0x0050 is port 80 and
// 7f000001 is 127.0.0.1. Telling messages by their cookie is therefore left to the caller.
TEST(StunCodecTest, DecodeIgnoresTheLengthFieldAndAcceptsAnyCookie) {
  // Length 0 in the header, an attribute after it, and a cookie of another protocol version.
  const Bytes bytes =
      hex("0101 0000 deadbeef 0102030405060708090a0b0c  0001 0008 0001 0050 7f000001");
  StunMessage message;
  ASSERT_TRUE(message.decode(bytes));
  EXPECT_EQ(message.magicCookie, 0xdeadbeefu);
  ASSERT_EQ(message.attributes.size(), 1u);
  EXPECT_EQ(getMappedAddress(message), ep("127.0.0.1", 80));
}

TEST(StunCodecTest, Rfc5769SampleRequestDecodes) {
  StunMessage message;
  ASSERT_TRUE(message.decode(kSampleRequest));
  EXPECT_EQ(message.messageType, 0x0001);
  EXPECT_EQ(message.magicCookie, kMagicCookie);
  EXPECT_EQ(message.transactionId.bytes[0], 0xb7);
  EXPECT_EQ(message.transactionId.bytes[11], 0xae);
  const std::vector<std::uint16_t> types = {0x8022, 0x0024, 0x8029, 0x0006, 0x0008, 0x8028};
  // The count is asserted first because the loop and the checks after it index the list. Unknown
  // types keep their place in wire order, which lets index 3 be used for USERNAME.
  ASSERT_EQ(message.attributes.size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(message.attributes[i].type, types[i]);
  // The USERNAME value is 9 bytes; its 3 padding bytes (spaces here) are not part of it.
  EXPECT_EQ(message.attributes[3].value, Bytes({'e', 'v', 't', 'j', ':', 'h', '6', 'v', 'Y'}));
  EXPECT_EQ(message.findAttribute(0x8028)->value, hex("e57a3bcf"));
  // Re-encoding gives the same bytes apart from the padding, which we always write as zeros.
  Bytes expected = kSampleRequest;
  // The offset adds up the header (20), the three attributes before USERNAME (20, 8 and 12) and
  // the USERNAME header (4) and value (9). Padding therefore occupies bytes 73 to 75, the only
  // ones allowed to differ.
  expected[20 + 20 + 8 + 12 + 4 + 9] = 0;
  expected[20 + 20 + 8 + 12 + 4 + 10] = 0;
  expected[20 + 20 + 8 + 12 + 4 + 11] = 0;
  EXPECT_EQ(message.encode(), expected);
}

// The port is masked with the upper half of the cookie: 0xa147 xor 0x2112 is 0x8055, or 32853. The
// IPv4 address uses the whole cookie: 0xe112a643 xor 0x2112a442 is 0xc0000201, or 192.0.2.1.
TEST(StunCodecTest, Rfc5769SampleResponsesGiveTheirMappedAddresses) {
  const struct {
    const char* name;
    const Bytes& bytes;
    UdpEndpoint mapped;
  } cases[] = {
      {"IPv4", kSampleIpv4Response, ep("192.0.2.1", 32853)},
      {"IPv6", kSampleIpv6Response, ep("2001:db8:1234:5678:11:2233:4455:6677", 32853)},
  };
  for (const auto& c : cases) {
    StunMessage message;
    ASSERT_TRUE(message.decode(c.bytes)) << c.name;
    EXPECT_EQ(message.messageType, kBindingSuccessResponse);
    EXPECT_EQ(message.attributes.size(), 4u) << c.name;
    EXPECT_EQ(message.findAttribute(0x8022)->value.size(), 11u) << c.name;
    EXPECT_EQ(getXorMappedAddress(message), c.mapped) << c.name;
    // The accessors do not stand in for each other: a message with only the masked attribute has
    // no plain mapped address and no changed address.
    EXPECT_FALSE(getMappedAddress(message)) << c.name;
    EXPECT_FALSE(getChangedAddress(message)) << c.name;
  }
}

TEST(StunCodecTest, XorAddressOfFamily1IsMaskedWithTheCookieOnly) {
  // The same attribute under two transaction ids unmasks to the same IPv4 endpoint ...
  const StunAttribute v4{kXorMappedAddress, hex("0001 a147 e112a643")};
  EXPECT_EQ(decodeXorAddress(v4, withId(0x0101, "000000000000000000000000")),
            ep("192.0.2.1", 32853));
  EXPECT_EQ(decodeXorAddress(v4, withId(0x0101, "ffffffffffffffffffffffff")),
            ep("192.0.2.1", 32853));
  // ... and with another cookie to another one: the carrying message's cookie is the mask.
  StunMessage otherCookie = withId(0x0101, "000000000000000000000000");
  otherCookie.magicCookie = 0;
  EXPECT_EQ(decodeXorAddress(v4, otherCookie), ep("225.18.166.67", 0xa147));
}

// The IPv6 mask is the 4-byte cookie followed by the 12-byte id. The first four bytes, 0x0113a9fa
// xor 0x2112a442, give 20010db8 under either id; the other twelve need the right one.
TEST(StunCodecTest, XorAddressOfFamily2IsMaskedWithTheTransactionId) {
  const StunAttribute v6{kXorMappedAddress, hex("0002 a147 0113a9faa5d3f179bc25f4b5bed2b9d9")};
  StunMessage sample;
  ASSERT_TRUE(sample.decode(kSampleIpv6Response));
  EXPECT_EQ(decodeXorAddress(v6, sample), ep("2001:db8:1234:5678:11:2233:4455:6677", 32853));
  const std::optional<UdpEndpoint> otherId =
      decodeXorAddress(v6, withId(0x0101, "000000000000000000000000"));
  ASSERT_TRUE(otherId);
  // The port mask comes from the cookie alone, so a wrong id still gives the right port. A family
  // 2 value therefore decodes without failure under the wrong message, only to a different
  // address.
  EXPECT_EQ(otherId->port(), 32853);
  EXPECT_NE(otherId->address(),
            boost::asio::ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"));
}

// The value holds an ignored byte, the family, a 2-byte port in network order and the address:
// 0x0d96 is 3478. The family decides how many address bytes are required, so the four bytes that
// suffice for family 1 are too short for family 2. Each unusable value gives an empty result
// instead of a partly filled endpoint.
TEST(StunCodecTest, PlainAddressValues) {
  const struct {
    const char* name;
    Bytes value;
    std::optional<UdpEndpoint> expected;
  } cases[] = {
      {"IPv4", hex("00 01 0d96 c0000201"), ep("192.0.2.1", 3478)},
      {"first byte ignored", hex("ff 01 0d96 c0000201"), ep("192.0.2.1", 3478)},
      {"IPv6", hex("00 02 0050 20010db8000000000000000000000001"), ep("2001:db8::1", 80)},
      {"unknown family", hex("00 03 0050 c0000201"), std::nullopt},
      {"short IPv4", hex("00 01 0050 c00002"), std::nullopt},
      {"short IPv6", hex("00 02 0050 c0000201"), std::nullopt},
      {"no port", hex("00 01 00"), std::nullopt},
      {"empty", Bytes(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAddress(StunAttribute{kMappedAddress, c.value}), c.expected) << c.name;
  }
}

// Precedence goes by type, not position: the changed address is appended last and still wins,
// moving the result from port 3479 to 3480.
TEST(StunCodecTest, ChangedAddressIsPreferredOverOtherAddressEvenWhenUndecodable) {
  StunMessage message = withId(0x0101, "000000000000000000000000");
  message.attributes.push_back({kOtherAddress, hex("00 01 0d97 7f000002")});
  EXPECT_EQ(getChangedAddress(message), ep("127.0.0.2", 3479));
  message.attributes.push_back({kChangedAddress, hex("00 01 0d98 7f000003")});
  EXPECT_EQ(getChangedAddress(message), ep("127.0.0.3", 3480));
  message.attributes.back().value = hex("00 07 0d98 7f000003");
  EXPECT_FALSE(getChangedAddress(message));
}

TEST(StunCodecTest, AccessorsTakeTheFirstAttributeOfAType) {
  StunMessage message = withId(0x0101, "000000000000000000000000");
  message.attributes.push_back({kMappedAddress, hex("00 01 0001 01010101")});
  message.attributes.push_back({kMappedAddress, hex("00 01 0002 02020202")});
  EXPECT_EQ(getMappedAddress(message), ep("1.1.1.1", 1));
  EXPECT_FALSE(message.findAttribute(kXorMappedAddress));
}

// 0x7f and 0x80 straddle the sign bit: compared as signed bytes, 0x80 would be -128 and sort
// before 127. Both directions are checked, so an ordering that calls each less than the other
// fails as well.
TEST(StunCodecTest, TransactionIdsOrderAsUnsignedBytesAndPrintAsHex) {
  const StunMessage low = withId(0, "7f0000000000000000000000");
  const StunMessage high = withId(0, "800000000000000000000000");
  EXPECT_LT(low.transactionId, high.transactionId);
  EXPECT_FALSE(high.transactionId < low.transactionId);
  std::ostringstream text;
  // The id mixes small bytes with 0xff, so the text shows that each byte prints as exactly two
  // digits: 01 keeps its leading zero, and ff is not widened by sign extension.
  text << withId(0, "0102030405060708090a0bff").transactionId;
  EXPECT_EQ(text.str(), "TransactionId: 0102030405060708090a0bff");
}

}  // namespace
}  // namespace tarvo::stun
