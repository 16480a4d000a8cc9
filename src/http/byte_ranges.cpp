/*
 * Turns a Range header into byte spans in two passes. The parser walks the comma-separated items
 * and converts each to a start and length clamped to the content size, remembering whether it
 * dropped one that lies outside. The planner then sorts and merges those spans in place, and falls
 * back to the whole content for errors other than no overlap. Spans produced here have a length of
 * at least 1, which the Content-Range formatter relies on when it subtracts 1.
 */
#include "http/byte_ranges.hpp"

#include <algorithm>
#include <limits>

#include "core/limits.hpp"
#include "http/header_text.hpp"

namespace vexo::http {

namespace {

// Digits only. Values too large for 64 bits saturate: they lie past any real file anyway.
bool parseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  out = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = unsigned(c - '0');
    // The test is made before multiplying, so the product cannot wrap. Once out is kMax it stays
    // there, but later characters are still checked for being digits.
    out = out > (kMax - digit) / 10 ? kMax : out * 10 + digit;
  }
  return true;
}

}  // namespace

std::expected<std::vector<ByteRange>, RangeError> parseByteRanges(std::string_view header,
                                                                  std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::unexpected(RangeError::Invalid);
  header.remove_prefix(kUnit.size());

  std::vector<ByteRange> ranges;
  bool sawUnsatisfiable = false;
  while (true) {
    auto comma = header.find(',');
    auto item = trimOws(header.substr(0, comma), kOwsAndLineEnds);
    if (!item.empty()) {
      auto dash = item.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::Invalid);
      auto first = trimOws(item.substr(0, dash), kOwsAndLineEnds);
      auto last = trimOws(item.substr(dash + 1), kOwsAndLineEnds);
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      if (first.empty()) {
        // "-n": the last n bytes.
        if (!parseNumber(last, b)) return std::unexpected(RangeError::Invalid);
        if (b == 0 || size == 0) {
          sawUnsatisfiable = true;
        } else {
          // With size 200, "-500" becomes start 0, length 200; without the clamp, size - b would
          // wrap.
          b = std::min(b, size);
          ranges.push_back({size - b, b});
        }
      } else {
        if (!parseNumber(first, a)) return std::unexpected(RangeError::Invalid);
        // A reversed range such as "5-2" rejects the whole header, even if earlier items were
        // good.
        if (!last.empty() && (!parseNumber(last, b) || b < a))
          return std::unexpected(RangeError::Invalid);
        if (a >= size) {
          sawUnsatisfiable = true;
        } else {
          // a < size here, so size is at least 1 and size - 1 cannot wrap. With size 1000,
          // "900-2000" gives end 999 and length 100.
          std::uint64_t end = last.empty() ? size - 1 : std::min(b, size - 1);
          ranges.push_back({a, end - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One usable range is enough for success; a list of only commas returns an empty vector, not an
  // error.
  if (ranges.empty() && sawUnsatisfiable) return std::unexpected(RangeError::NoOverlap);
  return ranges;
}

RangePlan planByteRanges(std::string_view header, std::uint64_t size) {
  if (header.empty()) return {};
  auto parsed = parseByteRanges(header, size);
  if (!parsed) {
    if (parsed.error() == RangeError::NoOverlap) return {RangeDecision::Unsatisfiable, {}};
    return {};
  }
  auto& ranges = *parsed;
  // The merge below needs a first element: with none, resize(kept + 1) would create a zero-length
  // range.
  if (ranges.empty()) return {};
  // Repeated, overlapping and tiny adjacent ranges would make us send the same bytes many times
  // or in many small parts: each byte goes once, in file order.
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  // Index of the last merged range. {0,100}, {100,50}, {300,10} becomes {0,150}, {300,10}.
  std::size_t kept = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    ByteRange& last = ranges[kept];
    const ByteRange& next = ranges[i];
    // Both lie inside the content, so these sums cannot overflow.
    if (next.start <= last.start + last.length)
      last.length = std::max(last.start + last.length, next.start + next.length) - last.start;
    else
      ranges[++kept] = next;
  }
  ranges.resize(kept + 1);
  // Counted after merging, so duplicates do not use up the limit.
  if (ranges.size() > limits::kMaxRangeParts) return {};
  return {RangeDecision::Partial, std::move(ranges)};
}

std::string contentRangeValue(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

}  // namespace vexo::http
