/*
 * Computes HMACs, draws random bytes and compares secrets through OpenSSL. Library failures come
 * back as nullopt or false, so callers must check before using a result.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>

#include "core/crypto.hpp"

namespace vexo::core {

namespace {

const EVP_MD* evpDigest(Digest digest) {
  if (digest == Digest::sha384) return EVP_sha384();
  if (digest == Digest::sha512) return EVP_sha512();
  return EVP_sha256();
}

}  // namespace

std::optional<std::vector<unsigned char>> hmac(Digest digest, std::span<const unsigned char> key,
                                               std::string_view data) {
  // OpenSSL takes the key length as an int; a larger size would change value in the cast below.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(evpDigest(digest), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &length) == nullptr)
    return std::nullopt;
  // The buffer fits the largest digest, so only the `length` bytes written are copied, 32 for
  // SHA-256.
  return std::vector<unsigned char>(out, out + length);
}

bool randomBytes(std::span<unsigned char> into) {
  if (into.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  return RAND_bytes(into.data(), static_cast<int>(into.size())) == 1;
}

bool sameBytes(std::string_view a, std::string_view b) {
  // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vexo::core
