/*
 * Checks the crypto helpers: HMAC under three SHA-2 digests against published results, random
 * bytes by drawing twice, and the comparison of byte strings. The HMAC results are turned into hex
 * so that they can be compared with the table and read when a case fails.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using vexo::core::Digest;

// Writes two lowercase digits per byte, high half first: 0xb0 gives "b0". The case matters, since
// the expected texts are compared as strings.
std::string hex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<unsigned char> repeated(unsigned char byte, std::size_t count) {
  // The parentheses choose the constructor that takes a count and a value; braces would ask for a
  // list of two elements.
  return std::vector<unsigned char>(count, byte);
}

struct HmacCase {
  std::string what;
  std::vector<unsigned char> key;
  std::string data;
  // The position in this array is the link to the digest: it must match the order of `digests` in
  // the test below.
  std::array<std::string, 3> macs;  // SHA-256, SHA-384, SHA-512
};

// The test cases of RFC 4231 that use the whole output: a short key, a key shorter than the
// output, data of bytes that are no text, and a key longer than the hash's block.
TEST(Crypto, HmacMatchesPublishedVectors) {
  // The text key is spelled as single characters so that no closing NUL joins its four bytes. The
  // last key has 131 bytes, more than the 64-byte block of SHA-256 and the 128-byte block of
  // SHA-384 and SHA-512, so HMAC hashes it first under all three.
  const std::vector<HmacCase> cases = {
      {"short key",
       repeated(0x0b, 20),
       "Hi There",
       {"b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
        "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2"
        "fa9cb6",
        "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eae"
        "a3f4e4be9d914eeb61f1702e696c203a126854"}},
      {"text key",
       {'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       {"5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
        "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfa"
        "b21649",
        "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8"
        "f0e6fdcaeab1a34d4a6b4b636e070a38bce737"}},
      {"binary data",
       repeated(0xaa, 20),
       std::string(50, '\xdd'),
       {"773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
        "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101"
        "a34f27",
        "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e"
        "67c807b946a337bee8942674278859e13292fb"}},
      {"key longer than a block",
       repeated(0xaa, 131),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       {"60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
        "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163"
        "f44952",
        "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d"
        "6a1e5295e64f73f63f0aec8b915a985d786598"}},
  };
  // Same order as `macs`; the expected texts have 64, 96 and 128 digits for outputs of 32, 48 and
  // 64 bytes.
  const Digest digests[] = {Digest::sha256, Digest::sha384, Digest::sha512};
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      const auto mac = vexo::core::hmac(digests[i], c.key, c.data);
      // Stops the test here on failure, because the next line reads the value.
      ASSERT_TRUE(mac.has_value()) << c.what;
      EXPECT_EQ(hex(*mac), c.macs[static_cast<std::size_t>(i)]) << c.what << ", digest " << i;
    }
  }
}

TEST(Crypto, RandomBytesDifferEachTime) {
  // Both arrays start as zeros, so a call that reported success without writing would leave them
  // equal and fail the test.
  std::array<unsigned char, 16> first{};
  std::array<unsigned char, 16> second{};
  ASSERT_TRUE(vexo::core::randomBytes(first));
  ASSERT_TRUE(vexo::core::randomBytes(second));
  EXPECT_NE(first, second);  // equal by chance once in 2^128
}

TEST(Crypto, SameBytesComparesWholeValues) {
  using vexo::core::sameBytes;
  EXPECT_TRUE(sameBytes("", ""));
  // The explicit length keeps the bytes after the NUL; from a bare literal both sides would shrink
  // to "a".
  EXPECT_TRUE(sameBytes(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(sameBytes(std::string("a\0b", 3), std::string("a\0c", 3)));  // past a NUL
  // The difference sits in the last byte, so a comparison that stopped early would miss it.
  EXPECT_FALSE(sameBytes("secret", "secreT"));
  EXPECT_FALSE(sameBytes("secret", "secret2"));  // a prefix is no match
  EXPECT_FALSE(sameBytes("", "x"));
}

}  // namespace
