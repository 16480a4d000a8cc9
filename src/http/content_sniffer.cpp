/*
 * Guesses a media type from leading bytes by trying signatures in a fixed order, the first match
 * winning. detectContentType cuts its input to kSniffLength, tries the HTML tags and the XML
 * prefix on the text after leading blanks, and the other signatures on the untrimmed bytes.
 * Content that matches none of them is split into binary and plain text by its control bytes. The
 * tables are constant and the results view string literals, so a result outlives the input.
 */
#include "http/content_sniffer.hpp"

#include <cstdint>
#include <span>

namespace vexo::http {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool isTagTerminator(unsigned char c) {
  return c == ' ' || c == '>';
}

// Of the bytes below 0x20, tab, LF, FF, CR and ESC (0x1B) pass as text. Bytes from 0x80 up pass
// too, so UTF-8 content can end as plain text.
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML opening pattern: letters compare without case and a blank or ">" must follow.
bool matchesHtml(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator: content that ends right after "<html" does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = tag[i];
    unsigned char got = data[i];
    // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41). It is done only where the tag has a
    // letter, since it would also change '<' (0x3C) into 0x1C.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  // The terminator keeps "<B" from matching "<body>", so the order of the tags does not matter.
  return isTagTerminator(data[tag.size()]);
}

// Bytes equal to `pattern` where the mask byte is 0xFF; a zero mask byte matches anything.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  // The data byte is masked before it is compared, so a pattern byte must be 0 wherever its mask
  // byte is 0. The mask must be at least as long as the pattern.
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

bool startsWith(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// Needs at least four bytes: 00 00 00 18 gives 24. The cast keeps bytes from 0x80 up from being
// sign-extended into the higher bits.
std::uint32_t bigEndian32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The ISO base media "ftyp" box naming an "mp4" brand.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::size_t boxSize = bigEndian32(data);
  // The whole box must lie within the data, which the caller has already cut to kSniffLength. With
  // the multiple of four this keeps each brand read below in range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a box size of 24 the brands looked at are at 8, 16 and 20, so "isom" at 8 followed by
  // "mp42" at 16 still matches. A box size of 0 runs no step and gives false.
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the major brand's version number
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Prefixes holding zero bytes need the sv suffix: a plain literal is measured up to its first
// zero, so one starting with a zero would become an empty prefix that matches everything.
struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// Fixed signatures, tried in order after the text patterns and before the plain-text check.
constexpr Exact kImagesFirst[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
};

struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

constexpr Masked kWebp = {"RIFF\x00\x00\x00\x00WEBPVP"sv,
                          "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                          "image/webp"};

constexpr Exact kImagesLast[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {".snd"sv, "audio/basic"},
};

constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// The AIFF and AVI literals are split after the zeros because \x takes every hex digit that
// follows: in "\x00AIFF" the first A would join the escape.
constexpr Masked kAudioVideo[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     kRiffMask, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     kRiffMask, "video/avi"},
    {"RIFF\x00\x00\x00\x00"
     "WAVE"sv,
     kRiffMask, "audio/wave"},
};

constexpr Exact kFontsAndArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

// Letters must be upper case here, because matchesHtml folds only the data, and only against
// upper-case letters.
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

// An empty result means no match, so each table entry needs a non-empty type.
std::string_view firstExact(std::string_view data, std::span<const Exact> table) {
  for (const auto& sig : table)
    if (startsWith(data, sig.prefix)) return sig.type;
  return {};
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  std::size_t firstNonBlank = 0;
  while (firstNonBlank < data.size() && isWhitespace(data[firstNonBlank])) ++firstNonBlank;
  const std::string_view text = data.substr(firstNonBlank);

  for (auto tag : kHtmlTags)
    if (matchesHtml(text, tag)) return kHtml;
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";

  // Byte order marks; the patterns span four bytes, so shorter content never matches.
  if (matchesMasked(data, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv))
    return "text/plain; charset=utf-16be";
  // The byte order marks must be tried before the control-byte check: ASCII letters in UTF-16
  // carry zero bytes, which would make the text count as binary.
  if (matchesMasked(data, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv))
    return "text/plain; charset=utf-16le";
  if (matchesMasked(data, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv))
    return "text/plain; charset=utf-8";

  if (auto type = firstExact(data, kImagesFirst); !type.empty()) return type;
  if (matchesMasked(data, kWebp.pattern, kWebp.mask)) return kWebp.type;
  if (auto type = firstExact(data, kImagesLast); !type.empty()) return type;
  for (const auto& sig : kAudioVideo)
    if (matchesMasked(data, sig.pattern, sig.mask)) return sig.type;
  if (isMp4(data)) return "video/mp4";
  if (startsWith(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // Embedded OpenType: 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (auto type = firstExact(data, kFontsAndArchives); !type.empty()) return type;

  // The skipped blanks are not binary bytes, so scanning `text` gives the same answer as scanning
  // `data`. Empty or all-blank content runs no step and is plain text.
  for (unsigned char c : text)
    if (isBinary(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace vexo::http
