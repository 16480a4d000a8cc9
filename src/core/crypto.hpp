#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// The few cryptographic services the server needs, from the platform's own library: OpenSSL on
// Linux (crypto_openssl.cpp), CNG on Windows (crypto_windows.cpp).
namespace vexo::core {

enum class Digest { sha256, sha384, sha512 };

// HMAC (RFC 2104) of `data` under `key`; nullopt when the library fails.
std::optional<std::vector<unsigned char>> hmac(Digest digest, std::span<const unsigned char> key,
                                               std::string_view data);

// Fills `into` from the system's cryptographic random source; false when it fails.
bool randomBytes(std::span<unsigned char> into);

// Whether `a` and `b` hold the same bytes, in a time that depends only on their sizes, so that
// a secret cannot be guessed byte by byte from how long a comparison takes.
bool sameBytes(std::string_view a, std::string_view b);

}  // namespace vexo::core
