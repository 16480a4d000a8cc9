/*
 * Makes and checks the signed texts the server hands out: session tokens, and other payloads bound
 * to a purpose. Both are base64url parts joined by dots with an HMAC over the encoded characters,
 * so checking hashes what was received and needs no re-serialising of JSON. The two Authority
 * methods at the end pass the process-wide key, the clock and the accounts to the free functions,
 * which take them as arguments. setTokenKey writes that key without a lock, so it must run before
 * other threads sign or verify; texts signed under an earlier key then stop verifying.
 */
#include "access/session_token.hpp"

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "access/authority.hpp"
#include "core/base64.hpp"
#include "core/calendar.hpp"
#include "core/crypto.hpp"
#include "core/limits.hpp"

namespace vexo::access {

namespace {

namespace json = boost::json;

using Bytes = std::vector<unsigned char>;

// The header never changes, so it is written once as text rather than serialised.
constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";

// A view into the caller's buffer, not a copy: it must not outlive `bytes`.
std::string_view asText(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string base64UrlEncode(std::string_view bytes) {
  return core::encodeBase64Url(bytes);
}

std::string base64UrlEncode(const Bytes& bytes) {
  return core::encodeBase64Url(asText(bytes));
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  return core::decodeBase64(text, core::Base64Alphabet::UrlSafe);
}

// nullopt stands alike for text that does not decode, bytes that are not JSON, and JSON whose top
// level is no object, such as "[1]".
std::optional<json::object> decodeJsonObject(std::string_view segment) {
  auto bytes = base64UrlDecode(segment);
  if (!bytes) return std::nullopt;
  boost::system::error_code ec;
  // Account names are bytes as the rule text gave them, not always UTF-8: a token we made for
  // one must read back (the signature, checked after, is what makes a token trustworthy).
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  // This overload reports bad input through ec instead of throwing, so a malformed token stays an
  // ordinary refusal.
  json::value value = json::parse(*bytes, ec, {}, options);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// The token's own header picks the digest, but only from these three names, compared
// case-sensitively. "none" or "RS256" gives nullopt, and accountFromToken then refuses before
// computing a signature.
std::optional<core::Digest> digestFor(const json::object& header) {
  const json::value* alg = header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return std::nullopt;
  const json::string& name = alg->get_string();
  if (name == "HS256") return core::Digest::sha256;
  if (name == "HS384") return core::Digest::sha384;
  if (name == "HS512") return core::Digest::sha512;
  return std::nullopt;
}

// The sign of (number - now) for a JSON number of any of its three kinds.
int compareWithNow(const json::value& number, std::time_t now) {
  if (number.is_int64()) {
    std::int64_t v = number.get_int64();
    return v < now ? -1 : (v > now ? 1 : 0);
  }
  if (number.is_uint64()) {
    std::uint64_t v = number.get_uint64();
    // From 2^63 on, the cast below would give a negative number, and a far future time would count
    // as past.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 1;
    auto signedV = static_cast<std::int64_t>(v);
    return signedV < now ? -1 : (signedV > now ? 1 : 0);
  }
  // Numbers written with a fraction or an exponent end up here: 100.5 against a `now` of 100 gives
  // 1.
  double v = number.get_double();
  auto n = static_cast<double>(now);
  return v < n ? -1 : (v > n ? 1 : 0);
}

// Only numeric time claims are checked; a claim of another type is ignored.
bool timeClaimsHold(const json::object& claims, std::time_t now) {
  // The bounds are inclusive and there is no leeway: with now = 1000, an "exp" of 1000 holds and
  // 999 fails, while an "nbf" or "iat" of 1000 holds and 1001 fails. A missing claim passes.
  if (const json::value* exp = claims.if_contains("exp"); exp && exp->is_number())
    if (compareWithNow(*exp, now) < 0) return false;
  for (std::string_view key : {"nbf", "iat"})
    if (const json::value* v = claims.if_contains(key); v && v->is_number())
      if (compareWithNow(*v, now) > 0) return false;
  return true;
}

std::optional<TokenKey> parseHexKey(std::string_view hex) {
  TokenKey key{};
  // The exact length is settled first, so the loop can read two digits per byte without bounds
  // checks.
  if (hex.size() != key.size() * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    int high = nibble(hex[2 * i]);
    int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example "a7" gives 10 * 16 + 7 = 167.
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return key;
}

std::optional<TokenKey> randomKey() {
  TokenKey key{};
  if (!core::randomBytes(key)) return std::nullopt;
  return key;
}

TokenKey& keyStorage() {
  // Random until start-up sets it; a key of zeros would let anybody forge tokens.
  static TokenKey key = randomKey().value_or(TokenKey{});
  return key;
}

}  // namespace

std::expected<TokenKey, std::string> loadTokenKey(const char* envValue) {
  if (envValue != nullptr && *envValue != '\0') {
    // A malformed variable ends in the error below and does not fall back to a random key, under
    // which tokens signed with the intended key would fail.
    if (auto key = parseHexKey(envValue)) return *key;
    return std::unexpected(std::string("VEXO_TOKEN_KEY must be 32 hexadecimal digits"));
  }
  if (auto key = randomKey()) return *key;
  return std::unexpected(std::string("cannot draw random bytes for the token key"));
}

void setTokenKey(const TokenKey& key) {
  keyStorage() = key;
}

// The reference is to the live key, so a later setTokenKey changes what a holder of it sees.
const TokenKey& tokenKey() {
  return keyStorage();
}

std::time_t tokenExpiry(std::time_t loginTime) {
  std::time_t later = loginTime + std::chrono::seconds(limits::kTokenLifetime).count();
  std::tm local{};
  if (!core::localParts(later, local)) return later;
  // Cutting back to midnight shortens the lifetime: a login on Monday at 15:00 expires the next
  // Monday at 00:00, after 153 hours if the clocks do not change.
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;  // midnight may lie on the other side of a daylight-saving change
  return std::mktime(&local);
}

std::string createToken(std::string_view name, const TokenKey& key, std::time_t now) {
  json::object claims;  // keeps insertion order, so the keys come out sorted
  claims["acc"] = json::string(name);
  claims["exp"] = static_cast<std::int64_t>(tokenExpiry(now));

  std::string signingInput = base64UrlEncode(kHeaderJson);
  signingInput += '.';
  signingInput += base64UrlEncode(json::serialize(claims));

  auto signature = core::hmac(core::Digest::sha256, key, signingInput);
  if (!signature) return "";
  return signingInput + '.' + base64UrlEncode(*signature);
}

std::string accountFromToken(std::string_view token, const TokenKey& key, std::time_t now,
                             const std::map<std::string, std::string>& accounts) {
  std::size_t firstDot = token.find('.');
  if (firstDot == std::string_view::npos) return "";
  std::size_t secondDot = token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos) return "";
  // Exactly three segments are accepted, so a third dot is refused.
  if (token.find('.', secondDot + 1) != std::string_view::npos) return "";

  auto header = decodeJsonObject(token.substr(0, firstDot));
  if (!header) return "";
  // In "aa.bbb.c" the dots are at 2 and 6, so the claims are 6 - 2 - 1 = 3 characters from
  // position 3.
  auto claims = decodeJsonObject(token.substr(firstDot + 1, secondDot - firstDot - 1));
  if (!claims) return "";

  const auto digest = digestFor(*header);
  if (!digest) return "";
  auto given = base64UrlDecode(token.substr(secondDot + 1));
  auto expected = core::hmac(*digest, key, token.substr(0, secondDot));
  // Until this comparison succeeds, the decoded claims are only what the sender wrote; keep every
  // use of them below it.
  if (!given || !expected || !core::sameBytes(*given, asText(*expected))) return "";

  if (!timeClaimsHold(*claims, now)) return "";

  const json::value* acc = claims->if_contains("acc");
  if (acc == nullptr || !acc->is_string()) return "";
  std::string name(acc->get_string());
  // A token outlives changes to the accounts, so the name is looked up each time: removing an
  // account ends its tokens too.
  if (name.empty() || !accounts.contains(name)) return "";
  return name;
}

namespace {

// With purpose "up" and payload "abc" the HMAC covers "up.YWJj". The purpose is not part of the
// text handed out, so the verifier must supply the same one.
std::string signingInput(std::string_view purpose, std::string_view encodedPayload) {
  std::string input(purpose);
  input += '.';
  input += encodedPayload;
  return input;
}

}  // namespace

std::string signText(std::string_view purpose, std::string_view payload, const TokenKey& key) {
  std::string encoded = base64UrlEncode(payload);
  auto signature = core::hmac(core::Digest::sha256, key, signingInput(purpose, encoded));
  if (!signature) return "";
  return encoded + '.' + base64UrlEncode(*signature);
}

std::optional<std::string> verifySignedText(std::string_view purpose, std::string_view text,
                                            const TokenKey& key) {
  // The base64url alphabet has no dot, so the first one ends the payload.
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view encoded = text.substr(0, dot);
  auto given = base64UrlDecode(text.substr(dot + 1));
  auto expected = core::hmac(core::Digest::sha256, key, signingInput(purpose, encoded));
  if (!given || !expected || !core::sameBytes(*given, asText(*expected))) return std::nullopt;
  // The payload is decoded only after the signature over its encoded form has matched.
  auto payload = base64UrlDecode(encoded);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

std::string Authority::createToken(std::string_view name) const {
  // The qualifier is needed: inside the class, plain createToken finds this member, which hides
  // the free function.
  return access::createToken(name, tokenKey(), std::time(nullptr));
}

std::string Authority::getAccountFromToken(std::string_view token) const {
  return accountFromToken(token, tokenKey(), std::time(nullptr), accounts);
}

}  // namespace vexo::access
