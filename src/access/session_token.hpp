#pragma once
#include <array>
#include <ctime>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::access {

// The key that signs and verifies session tokens (HMAC keyed with these 16 bytes).
using TokenKey = std::array<unsigned char, 16>;

// The key from VEXO_TOKEN_KEY (32 hex digits) when that variable is set (nullptr or "" means
// unset); otherwise 16 random bytes from the OS. An error message when the variable is malformed or
// no random bytes could be drawn; the message never contains the key.
std::expected<TokenKey, std::string> loadTokenKey(const char* envValue);

// The process-wide key: set once at start-up, read without locks afterwards. Until it is set,
// tokenKey() holds random bytes, so an unset key never signs with a known value.
void setTokenKey(const TokenKey& key);
const TokenKey& tokenKey();

// A compact HS256 token with the claims {"acc":name,"exp":tokenExpiry(now)}; "" when signing fails.
std::string createToken(std::string_view name, const TokenKey& key, std::time_t now);

// The account that a valid token names, or "" for every token that is not valid: malformed,
// signed otherwise, expired, not yet valid, or naming no entry of `accounts`.
std::string accountFromToken(std::string_view token, const TokenKey& key, std::time_t now,
                             const std::map<std::string, std::string>& accounts);

// Local midnight at the start of the calendar day of (loginTime + 168 hours).
std::time_t tokenExpiry(std::time_t loginTime);

// A text that the server hands out and must know again as its own (an upload's address): the
// base64url of `payload`, ".", and the base64url HMAC-SHA256 of both under `key`, kept apart from
// session tokens by `purpose`. "" when signing fails.
std::string signText(std::string_view purpose, std::string_view payload, const TokenKey& key);
// The payload of a text that signText made with the same purpose and key (compared in constant
// time); nullopt for any other text.
std::optional<std::string> verifySignedText(std::string_view purpose, std::string_view text,
                                            const TokenKey& key);

}  // namespace vexo::access
