/*
 * Pins the key derivation function to published vectors and then to its own definition.
 * Known-answer tables drive expand() and hmac() for SHA-1 and SHA-256, and a further test rebuilds
 * the expansion by hand from hmac() calls, so the two methods are also checked against each other.
 * The last tests cover the output lengths and the inputs that end the process instead of returning
 * an error. Prf objects carry just their type here, so the tests create them freely as
 * temporaries.
 */
#include "crypto/prf.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"

namespace tarvo {
namespace {

using test::bytesOf;
using test::CryptoLogTest;
using test::fromHex;
using test::repeated;
using test::toHex;

// Half-open: range(0xf0, 0xfa) gives the ten bytes f0 to f9. The bounds are int because 0x100 must
// be possible as an end; range(0xb0, 0x100) gives 80 bytes up to ff, while a byte parameter would
// turn that end into 0 and the result would be empty.
std::vector<std::uint8_t> range(int from, int to) {
  std::vector<std::uint8_t> out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

class PrfTest : public CryptoLogTest {};

// RFC 5869, test cases 1 to 7: PRK, info, L and OKM (the Expand step).
TEST_F(PrfTest, ExpandMatchesRfc5869) {
  struct Case {
    const char* name;
    int type;
    std::string prk;
    std::vector<std::uint8_t> info;
    // Both lengths force more than one block and a cut in the last one. 42 bytes take two SHA-256
    // blocks (64) or three SHA-1 blocks (60); 82 bytes take three (96) or five (100).
    std::size_t length;
    std::string okm;
  };
  const Case cases[] = {
      {"1", Prf::kHmacSha256, "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", Prf::kHmacSha256, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3",
       Prf::kHmacSha256,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"4", Prf::kHmacSha1, "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243", range(0xf0, 0xfa), 42,
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {"5", Prf::kHmacSha1, "8adae09a2a307059478d309b26c4115a224cfaf6", range(0xb0, 0x100), 82,
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202"
       "b2173c486ea37ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      {"6",
       Prf::kHmacSha1,
       "da8c8a73c7fa77288ec6f5e7c297786aa0d32d01",
       {},
       42,
       "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
      {"7",
       Prf::kHmacSha1,
       "2adccada18779e7c2077ad2eb19d3f3e731385dd",
       {},
       42,
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(Prf(c.type).expand(fromHex(c.prk), c.info, c.length)), c.okm);
  }
}

// RFC 4231 (HMAC-SHA256) and RFC 2202 (HMAC-SHA1).
TEST_F(PrfTest, HmacMatchesRfc4231AndRfc2202) {
  const std::string longData =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  const std::string bigKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    const char* name;
    int type;
    // Keys of 131 and 80 bytes are longer than the 64-byte block of both hashes, so HMAC has to
    // hash them first. The short keys are padded with zeros instead.
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string mac;  // a prefix of the full HMAC where the RFC truncates
  };
  const Case cases[] = {
      {"4231-1", Prf::kHmacSha256, repeated(0x0b, 20), bytesOf("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4231-2", Prf::kHmacSha256, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"4231-3", Prf::kHmacSha256, repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4231-4", Prf::kHmacSha256, range(1, 26), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"4231-5", Prf::kHmacSha256, repeated(0x0c, 20), bytesOf("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"4231-6", Prf::kHmacSha256, repeated(0xaa, 131), bytesOf(bigKeyData),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"4231-7", Prf::kHmacSha256, repeated(0xaa, 131), bytesOf(longData),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"2202-1", Prf::kHmacSha1, repeated(0x0b, 20), bytesOf("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2202-2", Prf::kHmacSha1, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"2202-3", Prf::kHmacSha1, repeated(0xaa, 20), repeated(0xdd, 50),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"2202-6", Prf::kHmacSha1, repeated(0xaa, 80), bytesOf(bigKeyData),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> mac = Prf(c.type).hmac(c.key, c.data);
    // Checks the full length separately, because the comparison below looks only at as many digits
    // as the table gives.
    ASSERT_EQ(mac.size(), Prf(c.type).length());
    // For 4231-5 the table holds 32 hex digits, so the first 16 of the 32 bytes are compared. For
    // the other rows the prefix is the whole MAC.
    EXPECT_EQ(toHex(mac).substr(0, c.mac.size()), c.mac);
  }
  // An empty key is a valid HMAC key.
  EXPECT_EQ(toHex(Prf(Prf::kHmacSha256).hmac({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Rebuilds the expansion from hmac() alone. The vectors above fix two output lengths; this one
// looks at the block boundaries and the limits.
TEST_F(PrfTest, ExpandIsTheChainOfHmacBlocksCutToLength) {
  const Prf prf(Prf::kHmacSha256);
  const std::vector<std::uint8_t> key = repeated(0x42, 40);
  const std::vector<std::uint8_t> seed = bytesOf("peer bytes");

  // T(1) = HMAC(K, S | 1), T(i) = HMAC(K, T(i-1) | S | i).
  std::vector<std::uint8_t> chain;
  // Empty in the first round, which is why T(1) has no preceding block in its input.
  std::vector<std::uint8_t> previous;
  // The counter starts at 1, not 0, and goes in as a single byte. Three blocks make 96 bytes, the
  // longest output compared with the chain below.
  for (std::uint8_t i = 1; i <= 3; ++i) {
    std::vector<std::uint8_t> input = previous;
    input.insert(input.end(), seed.begin(), seed.end());
    input.push_back(i);
    previous = prf.hmac(key, input);
    chain.insert(chain.end(), previous.begin(), previous.end());
  }

  // Part of one block, exactly one block, one byte into the second, two blocks and 8 bytes, and
  // exactly three blocks. A shorter output has to be a prefix of a longer one.
  for (std::size_t length :
       {std::size_t{1}, std::size_t{32}, std::size_t{33}, std::size_t{72}, std::size_t{96}}) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> out = prf.expand(key, seed, length);
    // Guards the comparison below, which reads as many bytes from the 96-byte chain as the output
    // has.
    ASSERT_EQ(out.size(), length);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), chain.begin()));
  }
  EXPECT_TRUE(prf.expand(key, seed, 0).empty());
  // The longest output allowed: 255 blocks of 32 bytes, 8160 in all, which uses the counter values
  // 1 to 255.
  EXPECT_EQ(prf.expand(key, seed, 255 * 32).size(), 255u * 32);
}

TEST_F(PrfTest, Lengths) {
  EXPECT_EQ(Prf(Prf::kHmacSha1).length(), 20u);
  EXPECT_EQ(Prf(Prf::kHmacSha256).length(), 32u);
}

// Each statement runs in a child process, so the exit does not end the test run. EXPECT_EXIT
// matches its pattern against the child's standard error, hence the logToStderr() call before the
// Prf call in each statement.
TEST_F(PrfTest, UnknownTypeOrOverlongExpansionEndsTheProcess) {
  EXPECT_EXIT((test::logToStderr(), Prf(2).length()), ::testing::ExitedWithCode(1),
              "prf length for prf type: 2 not implemented");
  // The argument bytes do not matter; the unknown type alone has to end the process.
  EXPECT_EXIT((test::logToStderr(), Prf(-1).hmac({1}, {2})), ::testing::ExitedWithCode(1),
              "prf not implemented for prf_type -1");
  // A one-byte block counter cannot go past 255 blocks.
  EXPECT_EXIT((test::logToStderr(), Prf(Prf::kHmacSha1).expand({1}, {}, 255 * 20 + 1)),
              ::testing::ExitedWithCode(1), "exceeds 5100");
}

}  // namespace
}  // namespace tarvo
