#include "http/byte_ranges.hpp"

#include <gtest/gtest.h>

namespace vexo::http {
namespace {

using D = RangeDecision;

TEST(ByteRangesTest, PlansAnswersForRangeHeaders) {
  struct Case {
    const char* header;
    std::uint64_t size;
    D decision;
    std::vector<ByteRange> ranges;
  };
  const Case cases[] = {
      {"", 10, D::Whole, {}},
      {"bytes=0-4", 10, D::Partial, {{0, 5}}},
      {"bytes=2-", 10, D::Partial, {{2, 8}}},
      {"bytes=-3", 10, D::Partial, {{7, 3}}},
      {"bytes=-30", 10, D::Partial, {{0, 10}}},   // suffix longer than the content: all of it
      {"bytes=5-100", 10, D::Partial, {{5, 5}}},  // end clamped
      {"bytes=9-9", 10, D::Partial, {{9, 1}}},
      {"bytes=0-99999999999999999999999", 10, D::Partial, {{0, 10}}},
      {"bytes= 0-1 , , 3 - 4 ,", 10, D::Partial, {{0, 2}, {3, 2}}},
      {"bytes=0-1,20-30,-2", 10, D::Partial, {{0, 2}, {8, 2}}},  // unsatisfiable items dropped
      {"bytes=10-", 10, D::Unsatisfiable, {}},
      {"bytes=-0", 10, D::Unsatisfiable, {}},
      {"bytes=10-20,-0", 10, D::Unsatisfiable, {}},
      {"bytes=0-0", 0, D::Unsatisfiable, {}},
      {"bytes=-5", 0, D::Unsatisfiable, {}},
      // Malformed headers are ignored.
      {"bytes=", 10, D::Whole, {}},
      {"bytes=5-2", 10, D::Whole, {}},
      {"bytes=-", 10, D::Whole, {}},
      {"bytes=a-b", 10, D::Whole, {}},
      {"bytes=1", 10, D::Whole, {}},
      {"bytes=+1-2", 10, D::Whole, {}},
      {"bytes=0-1,x", 10, D::Whole, {}},
      {"bytes=20-30,x", 10, D::Whole, {}},
      {"items=0-1", 10, D::Whole, {}},
      {"Bytes=0-1", 10, D::Whole, {}},
      // Ranges that add up to more than the content are ignored.
      {"bytes=0-,0-", 10, D::Whole, {}},
      {"bytes=0-5,3-7", 10, D::Whole, {}},
      {"bytes=0-3,2-5", 10, D::Partial, {{0, 4}, {2, 4}}},  // overlaps are allowed
  };
  for (const auto& c : cases) {
    auto plan = planByteRanges(c.header, c.size);
    EXPECT_EQ(plan.decision, c.decision) << c.header << " size " << c.size;
    EXPECT_EQ(plan.ranges, c.ranges) << c.header << " size " << c.size;
  }
}

TEST(ByteRangesTest, ParserTellsMalformedFromUnsatisfiable) {
  EXPECT_EQ(parseByteRanges("bytes=x", 10).error(), RangeError::Invalid);
  EXPECT_EQ(parseByteRanges("bytes=10-", 10).error(), RangeError::NoOverlap);
  auto empty = parseByteRanges("bytes=,", 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ByteRangesTest, ContentRangeNamesFirstAndLastByte) {
  EXPECT_EQ(contentRangeValue({0, 5}, 10), "bytes 0-4/10");
  EXPECT_EQ(contentRangeValue({9, 1}, 10), "bytes 9-9/10");
}

}  // namespace
}  // namespace vexo::http
