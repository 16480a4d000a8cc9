/*
 * Reduces a file name to a key for comparison. foldName() first drops the ignored trailing
 * characters, then decodes the rest one code point at a time, upper-cases each through the table
 * the folding selects and encodes it again. Bytes that do not decode pass through, so malformed
 * input still yields a key.
 */
#include "access/name_folding.hpp"

#include <algorithm>
#include <optional>

#include "access/unicode_upper.hpp"

namespace vexo::access {

namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// The code point at the start of `text`, or nullopt when it is not well-formed UTF-8.
std::optional<CodePoint> decodeUtf8(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return CodePoint{lead, 1};
  // Leads from 0x80 to 0xC1 get length 0: continuation bytes cannot start a sequence, and 0xC0 and
  // 0xC1 could only start overlong forms.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || text.size() < length) return std::nullopt;
  // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses surrogates and values that a shorter sequence could hold: E0 80 AF would decode to
  // 0x2F, a "/", but three bytes must give at least 0x800.
  if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return CodePoint{value, length};
}

void appendUtf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

struct Mapping {
  char16_t from, to;
};

// Must stay sorted by `from`, because exfatUpcase() finds entries by binary search.
constexpr Mapping kExfatUpcase[] = {
#include "access/exfat_upcase.inc"
};

char32_t upper(char32_t value, NameFolding::Letters letters) {
  if (value < 0x80) return value >= 'a' && value <= 'z' ? value - 'a' + 'A' : value;
  if (letters == NameFolding::Letters::Ascii) return value;
  // exFAT compares UTF-16 code units: a code point beyond them (a surrogate pair) stays.
  if (letters == NameFolding::Letters::Exfat)
    return value <= 0xFFFF ? exfatUpcase(static_cast<char16_t>(value)) : value;
  const char32_t mapped = unicodeUpper(value);
  // A mapping into ASCII (the Kelvin sign, the long s) would let a non-ASCII name stand for an
  // ASCII one that FAT keeps apart.
  return mapped < 0x80 ? value : mapped;
}

}  // namespace

char16_t exfatUpcase(char16_t unit) {
  auto found = std::lower_bound(std::begin(kExfatUpcase), std::end(kExfatUpcase), unit,
                                [](const Mapping& m, char16_t u) { return m.from < u; });
  return found != std::end(kExfatUpcase) && found->from == unit ? found->to : unit;
}

std::string foldName(std::string_view name, const NameFolding& folding) {
  // With both flags set, dots and blanks go in any mix, so "a. ." becomes "a"; a name made only of
  // them becomes empty.
  while (!name.empty() && ((folding.trailingDots && name.back() == '.') ||
                           (folding.trailingBlanks && name.back() == ' ')))
    name.remove_suffix(1);
  if (!folding.letterCase) return std::string(name);
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    auto point = decodeUtf8(name);
    if (!point) {
      // Only the one bad byte is copied; decoding resumes at the next, so letters after it are
      // still folded.
      out += name.front();
      name.remove_prefix(1);
      continue;
    }
    appendUtf8(out, upper(point->value, folding.letters));
    name.remove_prefix(point->length);
  }
  return out;
}

}  // namespace vexo::access
