#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::http {

// One satisfiable range, already clamped to the representation.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
  Invalid,    // not a well-formed "bytes=" list
  NoOverlap,  // well-formed, but no range overlaps the content
};

// Parses a Range header value against content of `size` bytes. Unsatisfiable items are dropped;
// empty items are skipped. An empty result means the list held nothing to act on.
std::expected<std::vector<ByteRange>, RangeError> parseByteRanges(std::string_view header,
                                                                  std::uint64_t size);

enum class RangeDecision {
  Whole,          // answer 200 with the whole content
  Partial,        // answer 206 with `ranges`
  Unsatisfiable,  // answer 416
};

struct RangePlan {
  RangeDecision decision = RangeDecision::Whole;
  std::vector<ByteRange> ranges;
};

// What to send for a Range header (empty: none was sent). Overlapping and adjacent ranges are
// merged and the parts sent in file order; a malformed header, or more than limits::kMaxRangeParts
// parts, gives the whole content, as a server may.
RangePlan planByteRanges(std::string_view header, std::uint64_t size);

// "bytes FIRST-LAST/SIZE" for the Content-Range header.
std::string contentRangeValue(const ByteRange& range, std::uint64_t size);

}  // namespace vexo::http
