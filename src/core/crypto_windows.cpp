// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <limits>

#include "core/crypto.hpp"

namespace vexo::core {

namespace {

bool succeeded(NTSTATUS status) {
  return status >= 0;
}

// One HMAC provider per digest, opened on first use and kept for the life of the process (a
// provider is costly to open and safe to share between threads); null when it cannot be opened.
BCRYPT_ALG_HANDLE openProvider(const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (!succeeded(
          BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
    return nullptr;
  return provider;
}

BCRYPT_ALG_HANDLE hmacProvider(Digest digest) {
  static const BCRYPT_ALG_HANDLE sha256 = openProvider(BCRYPT_SHA256_ALGORITHM);
  static const BCRYPT_ALG_HANDLE sha384 = openProvider(BCRYPT_SHA384_ALGORITHM);
  static const BCRYPT_ALG_HANDLE sha512 = openProvider(BCRYPT_SHA512_ALGORITHM);
  if (digest == Digest::sha384) return sha384;
  if (digest == Digest::sha512) return sha512;
  return sha256;
}

ULONG digestLength(Digest digest) {
  if (digest == Digest::sha384) return 48;
  if (digest == Digest::sha512) return 64;
  return 32;
}

}  // namespace

std::optional<std::vector<unsigned char>> hmac(Digest digest, std::span<const unsigned char> key,
                                               std::string_view data) {
  constexpr std::size_t kMaxUlong = std::numeric_limits<ULONG>::max();
  if (key.size() > kMaxUlong) return std::nullopt;
  BCRYPT_ALG_HANDLE provider = hmacProvider(digest);
  if (provider == nullptr) return std::nullopt;
  std::vector<unsigned char> out(digestLength(digest));
  BCRYPT_HASH_HANDLE hash = nullptr;
  // A hash object that CNG allocates itself (no buffer given): Windows 7 and later, and Wine.
  if (!succeeded(BCryptCreateHash(provider, &hash, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                  static_cast<ULONG>(key.size()), 0)))
    return std::nullopt;
  bool ok = true;
  std::string_view rest = data;
  while (ok && !rest.empty()) {
    const std::size_t part = rest.size() < kMaxUlong ? rest.size() : kMaxUlong;
    ok = succeeded(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())),
                                  static_cast<ULONG>(part), 0));
    rest.remove_prefix(part);
  }
  ok = ok && succeeded(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  BCryptDestroyHash(hash);
  if (!ok) return std::nullopt;
  return out;
}

bool randomBytes(std::span<unsigned char> into) {
  if (into.size() > std::numeric_limits<ULONG>::max()) return false;
  return succeeded(BCryptGenRandom(nullptr, into.data(), static_cast<ULONG>(into.size()),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace vexo::core
