/*
 * Converts between bytes and base64 text, four characters for three bytes. Encoding writes the
 * URL-safe alphabet without padding; decoding strips padding, checks the length, then feeds each
 * character's six bits into an accumulator that releases a byte whenever eight are held. A refused
 * character or length discards the whole result.
 */
#include "core/base64.hpp"

#include <cstdint>

namespace vexo::core {

namespace {

constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int valueOf(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool standard = alphabet == Base64Alphabet::Standard;
  if (c == (standard ? '+' : '-')) return 62;
  if (c == (standard ? '/' : '_')) return 63;
  return -1;
}

}  // namespace

std::string encodeBase64Url(std::string_view bytes) {
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  const std::size_t size = bytes.size();
  std::string out;
  // Four thirds of the size, rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kUrlSafe[(n >> 18) & 63];
    out += kUrlSafe[(n >> 12) & 63];
    out += kUrlSafe[(n >> 6) & 63];
    out += kUrlSafe[n & 63];
  }
  if (size - i == 1) {
    const std::uint32_t n = byte(i) << 16;
    out += kUrlSafe[(n >> 18) & 63];
    out += kUrlSafe[(n >> 12) & 63];
  } else if (size - i == 2) {
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kUrlSafe[(n >> 18) & 63];
    out += kUrlSafe[(n >> 12) & 63];
    out += kUrlSafe[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet) {
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++padding;
  }
  // "Zg==" passes, while "Zg=" is refused because 2 + 1 is not a multiple of four.
  if (padding > 2 || (padding > 0 && (text.size() + padding) % 4 != 0)) return std::nullopt;
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = valueOf(c, alphabet);
    if (v < 0) return std::nullopt;
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "Zg" leaves four zero bits after 'f'; "Zh" would give the same byte but leaves a 1, so it is
  // refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace vexo::core
