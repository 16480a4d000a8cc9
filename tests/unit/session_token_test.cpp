/*
 * Checks session tokens in both directions: tokens built here by hand go into the code under test,
 * and tokens it creates are compared with the hand-built form. The helpers stack up: JSON claims
 * and a header are encoded, joined with a dot, signed, and the signature is appended. Most checks
 * pass key, time and accounts as arguments, so they depend on no clock or process state. The last
 * test is different: it sets the process-wide key and goes through an Authority. An empty account
 * name stands for a refused token throughout.
 */
#include "access/session_token.hpp"
#include "berlin_zone.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "access/authority.hpp"
#include "core/crypto.hpp"

namespace {

using vexo::access::TokenKey;
using vexo::core::Digest;

// The bytes count up from 0, so the hex text in the key loading test can be compared with this key
// directly.
const TokenKey kKey{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
// Differs from kKey in the first byte alone, so a comparison that skipped that byte would show up.
const TokenKey kOtherKey{0xf0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                         0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
// A fixed time makes the expiry limits exact to the second: kNow + 3600 is the 1700003600 seen in
// the claims below.
constexpr std::time_t kNow = 1700000000;
const std::map<std::string, std::string> kAccounts{{"alice", "pw"}, {"bob", "pw2"}};

// Field order and the lack of spaces matter: the created token is compared with this text byte for
// byte after encoding.
constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// Independent of the code under test: Beast's standard base64, translated to base64url.
std::string b64url(std::string_view bytes, bool keepPadding = false) {
  namespace base64 = boost::beast::detail::base64;
  // Room for the padded form, four characters for every three bytes begun: a 32-byte signature
  // takes 44, of which 43 remain once the "=" is dropped.
  std::string out(base64::encoded_size(bytes.size()), '\0');
  out.resize(base64::encode(out.data(), bytes.data(), bytes.size()));
  for (char& c : out) c = c == '+' ? '-' : (c == '/' ? '_' : c);
  if (!keepPadding)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The platform's HMAC, checked against the published vectors in crypto_test.cpp.
std::string mac(Digest digest, const TokenKey& key, std::string_view input) {
  // A failed HMAC gives an empty signature instead of dereferencing an empty result.
  const auto out = vexo::core::hmac(digest, key, input);
  return out ? std::string(out->begin(), out->end()) : std::string();
}

// Signs two already encoded segments.
std::string signSegments(const std::string& header, const std::string& claims,
                         Digest md = Digest::sha256, const TokenKey& key = kKey) {
  // The signature covers the encoded text with its dot, not the JSON behind it. Taking the
  // segments as they are lets a case sign text that is not valid base64url, such as "eyJ@".
  std::string input = header + "." + claims;
  return input + "." + b64url(mac(md, key, input));
}

// Header and digest are independent arguments, so that a header can name one algorithm while the
// signature uses another.
std::string makeToken(std::string_view header, std::string_view claims, Digest md = Digest::sha256,
                      const TokenKey& key = kKey) {
  return signSegments(b64url(header), b64url(claims), md, key);
}

// `accJson` goes in as raw JSON, so a string must bring its own quotes: "42" gives {"acc":42}, a
// number. Without `exp` the claim is left out entirely.
std::string claimsFor(std::string_view accJson, std::optional<std::time_t> exp) {
  std::string text = R"({"acc":)" + std::string(accJson);
  if (exp) text += R"(,"exp":)" + std::to_string(*exp);
  return text + "}";
}

std::string aliceUntil(std::time_t exp) {
  return claimsFor(R"("alice")", exp);
}

struct TokenCase {
  std::string what;
  std::string token;
  std::string account;
};

TEST(SessionToken, AcceptsOnlyValidTokens) {
  const std::string valid = makeToken(kHs256, aliceUntil(kNow + 3600));
  // The base64url alphabet has no dot, so the first and last dots enclose exactly the claims
  // segment.
  const auto dot = valid.find('.');
  const auto lastDot = valid.rfind('.');

  // {"acc":"alice","exp":1700003600} and the signature both need one "=" of padding.
  const std::string paddedClaims = b64url(aliceUntil(kNow + 3600), true);
  // The signature has to be made over the padded text. Adding "=" to the claims of a finished
  // token would change the signed input and break it.
  const std::string paddedInput = b64url(kHs256) + "." + paddedClaims;
  const std::string padded =
      paddedInput + "." + b64url(mac(Digest::sha256, kKey, paddedInput), true);

  // 32 signature bytes leave two unused bits in the last character; setting one must not pass.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 43 characters carry 258 bits for 256 bits of signature, so the last character's index is a
  // multiple of 4, at most 60. Adding 1 sets its lowest bit, for example "A" to "B", and cannot
  // run past the alphabet.
  std::string strayBits = valid;
  strayBits.back() = kAlphabet[kAlphabet.find(valid.back()) + 1];

  // Cases about bad claims still carry a correct signature, so that a refusal comes from the
  // claims and not from the key. Time limits are inclusive: `exp` and `nbf` equal to kNow pass,
  // while one second past either limit fails.
  const std::vector<TokenCase> cases = {
      {"valid", valid, "alice"},
      {"expires this very second", makeToken(kHs256, aliceUntil(kNow)), "alice"},
      {"expired a second ago", makeToken(kHs256, aliceUntil(kNow - 1)), ""},
      {"no expiry", makeToken(kHs256, claimsFor(R"("alice")", std::nullopt)), "alice"},
      {"non-numeric expiry is not a time claim", makeToken(kHs256, R"({"acc":"alice","exp":"1"})"),
       "alice"},
      {"nbf now", makeToken(kHs256, R"({"acc":"alice","nbf":)" + std::to_string(kNow) + "}"),
       "alice"},
      {"nbf in the future",
       makeToken(kHs256, R"({"acc":"alice","nbf":)" + std::to_string(kNow + 1) + "}"), ""},
      {"iat in the future",
       makeToken(kHs256, R"({"acc":"alice","iat":)" + std::to_string(kNow + 1) + "}"), ""},
      {"HS384", makeToken(R"({"alg":"HS384","typ":"JWT"})", aliceUntil(kNow + 1), Digest::sha384),
       "alice"},
      {"HS512", makeToken(R"({"alg":"HS512"})", aliceUntil(kNow + 1), Digest::sha512), "alice"},
      {"HS384 header over an HS256 signature",
       makeToken(R"({"alg":"HS384","typ":"JWT"})", aliceUntil(kNow + 1)), ""},
      {"alg none, unsigned",
       b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(aliceUntil(kNow + 1)) + ".", ""},
      {"alg none, signed anyway", makeToken(R"({"alg":"none","typ":"JWT"})", aliceUntil(kNow + 1)),
       ""},
      {"alg missing", makeToken(R"({"typ":"JWT"})", aliceUntil(kNow + 1)), ""},
      {"alg RS256", makeToken(R"({"alg":"RS256","typ":"JWT"})", aliceUntil(kNow + 1)), ""},
      {"alg not a string", makeToken(R"({"alg":256})", aliceUntil(kNow + 1)), ""},
      {"other key", makeToken(kHs256, aliceUntil(kNow + 1), Digest::sha256, kOtherKey), ""},
      {"claims swapped under the signature",
       valid.substr(0, dot) + "." + b64url(claimsFor(R"("bob")", kNow + 3600)) +
           valid.substr(lastDot),
       ""},
      {"signature with stray bits", strayBits, ""},
      {"signature cut short", valid.substr(0, valid.size() - 1), ""},
      {"signature missing", valid.substr(0, lastDot + 1), ""},
      {"padding accepted", padded, "alice"},
      {"two segments", valid.substr(0, lastDot), ""},
      {"four segments", valid + "." + valid.substr(lastDot + 1), ""},
      {"empty", "", ""},
      {"header not base64url", signSegments("eyJ@", b64url(aliceUntil(kNow + 1))), ""},
      {"claims in standard base64", signSegments(b64url(kHs256), "a+/b"), ""},
      {"header not an object", makeToken(R"(["HS256"])", aliceUntil(kNow + 1)), ""},
      {"claims not JSON", makeToken(kHs256, "acc=alice"), ""},
      {"acc a number", makeToken(kHs256, claimsFor("42", kNow + 1)), ""},
      {"acc empty (the guest)", makeToken(kHs256, claimsFor(R"("")", kNow + 1)), ""},
      {"acc missing", makeToken(kHs256, R"({"exp":)" + std::to_string(kNow + 1) + "}"), ""},
      {"acc not an account", makeToken(kHs256, claimsFor(R"("mallory")", kNow + 1)), ""},
      {"acc differs in case", makeToken(kHs256, claimsFor(R"("Alice")", kNow + 1)), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vexo::access::accountFromToken(c.token, kKey, kNow, kAccounts), c.account)
        << c.what << ": " << c.token;
}

TEST(SessionToken, CreatedTokenMatchesIndependentEncoding) {
  // The expiry depends on the local time zone, so it is taken from the code under test here; its
  // value is checked against fixed times in the Berlin zone test.
  const std::time_t exp = vexo::access::tokenExpiry(kNow);
  const std::string token = vexo::access::createToken("alice", kKey, kNow);
  const std::string input =
      b64url(kHs256) + "." + b64url(R"({"acc":"alice","exp":)" + std::to_string(exp) + "}");
  EXPECT_EQ(token, input + "." + b64url(mac(Digest::sha256, kKey, input)));

  // The expiry second itself still counts as valid, and the next one does not.
  EXPECT_EQ(vexo::access::accountFromToken(token, kKey, exp, kAccounts), "alice");
  EXPECT_EQ(vexo::access::accountFromToken(token, kKey, exp + 1, kAccounts), "");
  EXPECT_EQ(vexo::access::accountFromToken(token, kOtherKey, kNow, kAccounts), "");
}

TEST(SessionToken, NamesAreEscapedAndRoundTrip) {
  const std::time_t exp = vexo::access::tokenExpiry(kNow);
  // A name written in Latin-1 (no UTF-8) logs in too, so its token must name it.
  for (std::string name :
       {std::string("a\"b\\c"), std::string("j\xc3\xbcrgen"), std::string("j\xfcrgen")}) {
    const std::string token = vexo::access::createToken(name, kKey, kNow);
    const auto dot = token.find('.');
    const std::string claimsSegment = token.substr(dot + 1, token.rfind('.') - dot - 1);
    std::string escaped;
    // Only the quote and the backslash gain a backslash: a"b\c becomes a\"b\\c. The lone byte 0xfc
    // must stay a single byte, neither replaced nor turned into UTF-8.
    for (char c : name) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    EXPECT_EQ(claimsSegment,
              b64url(R"({"acc":")" + escaped + R"(","exp":)" + std::to_string(exp) + "}"));
    // The account map holds just this name, so the token passes only if decoding restores it byte
    // for byte.
    EXPECT_EQ(vexo::access::accountFromToken(token, kKey, kNow, {{name, "pw"}}), name);
  }
}

using SessionTokenExpiry = vexo::testing::BerlinZone;

// The expected values are absolute times, so they hold only in the zone the fixture stands for.
// The first login, at 15:00, expires 6 days and 9 hours later; the one before the clock change
// expires after 6 days and 8 hours, as that week has a 23-hour day. Adding seven times 86400
// seconds to the login day's midnight would miss that by an hour.
TEST_F(SessionTokenExpiry, LocalMidnightOfLoginPlusOneWeek) {
  struct Case {
    const char* what;
    std::time_t login;
    std::time_t expiry;
  };
  const Case cases[] = {
      {"2024-03-10 15:00 -> 2024-03-17 00:00", 1710079200, 1710630000},
      {"2024-03-10 23:59 -> 2024-03-17 00:00", 1710111540, 1710630000},
      {"2024-03-11 00:01 -> 2024-03-18 00:00", 1710111660, 1710716400},
      {"2024-03-25 15:00 CET -> 2024-04-01 00:00 CEST", 1711375200, 1711922400},
  };
  for (const auto& c : cases) EXPECT_EQ(vexo::access::tokenExpiry(c.login), c.expiry) << c.what;
}

TEST(SessionTokenKey, LoadsHexOrDrawsRandomBytes) {
  // Upper and lower case digits are mixed on purpose; both must give the same bytes.
  auto key = vexo::access::loadTokenKey("000102030405060708090A0B0c0d0e0f");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, kKey);

  // A null pointer and an empty text both ask for a random key, and two draws must differ.
  auto first = vexo::access::loadTokenKey(nullptr);
  auto second = vexo::access::loadTokenKey("");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_NE(*first, TokenKey{});

  // In turn: 31 digits, 33 digits, a letter that is no hex digit, and a leading space that brings
  // the length to 32.
  for (const char* bad : {"000102030405060708090a0b0c0d0e0", "000102030405060708090a0b0c0d0e0f0",
                          "000102030405060708090a0b0c0d0e0g", " 00102030405060708090a0b0c0d0e0f"}) {
    auto result = vexo::access::loadTokenKey(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().find(bad), std::string::npos) << "the message shows the key";
  }
}

TEST(SessionTokenKey, AuthorityUsesProcessKeyAndItsAccounts) {
  // The key belongs to the process and stays set after this test; the other tests here pass theirs
  // explicitly.
  vexo::access::setTokenKey(kOtherKey);
  EXPECT_EQ(vexo::access::tokenKey(), kOtherKey);

  vexo::access::Authority authority;
  authority.accounts = {{"alice", "pw"}};
  const std::string token = authority.createToken("alice");
  EXPECT_EQ(authority.getAccountFromToken(token), "alice");
  // The free function, given the same key, must agree with the Authority. It needs the real time,
  // as the token was created without one being passed in.
  EXPECT_EQ(vexo::access::accountFromToken(token, kOtherKey, std::time(nullptr), kAccounts),
            "alice");

  authority.accounts.clear();  // a restart whose rules no longer define the account
  EXPECT_EQ(authority.getAccountFromToken(token), "");
}

}  // namespace
