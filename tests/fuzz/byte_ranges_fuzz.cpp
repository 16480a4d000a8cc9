// A Range header against a file of some size: the plan keeps every range inside the file, sends
// each byte once in file order, and covers exactly the bytes the header asked for.
#include <vector>

#include "core/limits.hpp"
#include "fuzz_input.hpp"
#include "http/byte_ranges.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::int64_t sized = in.number();
  const std::uint64_t fileSize = static_cast<std::uint64_t>(sized < 0 ? -(sized + 1) : sized);
  const std::string_view header = in.rest();

  const auto plan = http::planByteRanges(header, fileSize);
  const auto parsed = http::parseByteRanges(header, fileSize);
  switch (plan.decision) {
    case http::RangeDecision::Whole:
      fuzz::check(plan.ranges.empty(), "whole with ranges");
      return 0;
    case http::RangeDecision::Unsatisfiable:
      fuzz::check(!parsed && parsed.error() == http::RangeError::NoOverlap,
                  "416 for a range that fits");
      return 0;
    case http::RangeDecision::Partial:
      break;
  }
  fuzz::check(parsed && !parsed->empty(), "206 without ranges");
  fuzz::check(!plan.ranges.empty() && plan.ranges.size() <= limits::kMaxRangeParts, "part count");
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
    const auto& r = plan.ranges[i];
    fuzz::check(r.length > 0 && r.start < fileSize && r.length <= fileSize - r.start,
                "range outside the file");
    // Sorted, and a gap between parts: overlapping and adjacent ones were merged.
    fuzz::check(i == 0 || r.start > end, "ranges overlap or touch");
    end = r.start + r.length;
    const auto text = http::contentRangeValue(r, fileSize);
    fuzz::check(text.starts_with("bytes "), "Content-Range", text);
  }
  // The same bytes as asked for, no more and no fewer (checked where the file is small).
  if (fileSize <= 1 << 16) {
    auto covered = [&](const std::vector<http::ByteRange>& ranges) {
      std::vector<int> edges(fileSize + 1);
      for (const auto& r : ranges) {
        ++edges[r.start];
        --edges[r.start + r.length];
      }
      std::vector<bool> bytes(fileSize);
      int depth = 0;
      for (std::uint64_t b = 0; b < fileSize; ++b) bytes[b] = (depth += edges[b]) > 0;
      return bytes;
    };
    fuzz::check(covered(*parsed) == covered(plan.ranges),
                "merged ranges differ from the asked ones");
  }
  return 0;
}
