#pragma once
#include <optional>
#include <string>
#include <string_view>

// Base64 (RFC 4648): one decoder for both alphabets, so that session tokens, upload addresses and
// the metadata of resumable uploads read base64 by the same rules.
namespace vexo::core {

enum class Base64Alphabet {
  Standard,  // "+" and "/" (section 4)
  UrlSafe,   // "-" and "_" (section 5)
};

// `bytes` in the URL-safe alphabet, without padding.
std::string encodeBase64Url(std::string_view bytes);

// The bytes `text` encodes in `alphabet`, with or without "=" padding (when present, it makes the
// length a multiple of four). nullopt for a character outside the alphabet, a length no encoding
// has, or leftover bits that are not zero: every byte sequence has one spelling, so an encoded
// text cannot be altered without changing what it decodes to.
std::optional<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet);

}  // namespace vexo::core
