/*
 * Exercises the path from a Range header to the decision on how to answer it. The parser separates
 * malformed headers from those that overlap nothing; the planner turns these into a whole or an
 * unsatisfiable answer and otherwise sorts and merges what is left. The limit on the number of
 * parts is checked after merging, and the last test formats a planned range for the response.
 */
#include "http/byte_ranges.hpp"

#include <gtest/gtest.h>

#include "core/limits.hpp"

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
  // A ByteRange is an offset and a length, not a first and last byte: "bytes=5-100" of 10 bytes is
  // {5, 5}. One malformed item voids the header even beside unsatisfiable ones, so "bytes=20-30,x"
  // gives Whole. Merging also joins neighbours: "bytes=7-8,-1,0-1" becomes {7,2}, {9,1}, {0,2},
  // and the first two touch, leaving {0,2} and {7,3}.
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
      // Each byte goes once, in file order: overlapping and adjacent ranges merge.
      {"bytes=0-,0-", 10, D::Partial, {{0, 10}}},
      {"bytes=0-5,3-7", 10, D::Partial, {{0, 8}}},
      {"bytes=3-7,0-5", 10, D::Partial, {{0, 8}}},
      {"bytes=0-1,2-3", 10, D::Partial, {{0, 4}}},
      {"bytes=2-3,0-0", 10, D::Partial, {{0, 1}, {2, 2}}},
      {"bytes=7-8,-1,0-1", 10, D::Partial, {{0, 2}, {7, 3}}},
      {"bytes=4-5,0-9,2-2", 10, D::Partial, {{0, 10}}},
  };
  for (const auto& c : cases) {
    auto plan = planByteRanges(c.header, c.size);
    EXPECT_EQ(plan.decision, c.decision) << c.header << " size " << c.size;
    EXPECT_EQ(plan.ranges, c.ranges) << c.header << " size " << c.size;
  }
}

TEST(ByteRangesTest, ManyRangesAreMergedOrGiveTheWholeFile) {
  // The item function must return a std::string, because the separator before it is a plain
  // character pointer and two of those cannot be added.
  auto list = [](std::size_t count, auto item) {
    std::string header = "bytes=";
    for (std::size_t i = 0; i < count; ++i) header += (i ? "," : "") + item(i);
    return header;
  };
  // The limit counts merged ranges, not items in the header: 16000 copies of one byte are a single
  // part.
  auto repeated = planByteRanges(list(16000, [](std::size_t) { return std::string("0-0"); }), 100);
  EXPECT_EQ(repeated.decision, D::Partial);
  EXPECT_EQ(repeated.ranges, (std::vector<ByteRange>{{0, 1}}));

  auto adjacent =
      list(16000, [](std::size_t i) { return std::to_string(i) + "-" + std::to_string(i); });
  EXPECT_EQ(planByteRanges(adjacent, 20000).ranges, (std::vector<ByteRange>{{0, 16000}}));

  // Disjoint ranges: up to the limit they are served, past it the whole file goes.
  auto gaps = [&](std::size_t count) {
    // Even offsets (0-0, 2-2, 4-4) leave one byte between neighbours, so nothing merges and each
    // item stays a part.
    return list(count,
                [](std::size_t i) { return std::to_string(2 * i) + "-" + std::to_string(2 * i); });
  };
  // The size has to exceed twice the limit; otherwise the last items would lie past the end, be
  // dropped and spoil the count.
  auto atLimit = planByteRanges(gaps(limits::kMaxRangeParts), 1000);
  EXPECT_EQ(atLimit.decision, D::Partial);
  EXPECT_EQ(atLimit.ranges.size(), limits::kMaxRangeParts);
  EXPECT_EQ(planByteRanges(gaps(limits::kMaxRangeParts + 1), 1000).decision, D::Whole);
  EXPECT_EQ(planByteRanges(gaps(16000), 100000).decision, D::Whole);
}

TEST(ByteRangesTest, ParserTellsMalformedFromUnsatisfiable) {
  EXPECT_EQ(parseByteRanges("bytes=x", 10).error(), RangeError::Invalid);
  EXPECT_EQ(parseByteRanges("bytes=10-", 10).error(), RangeError::NoOverlap);
  // A list of empty items is no error: parsing succeeds with no ranges, so a caller must check for
  // that before using the first one.
  auto empty = parseByteRanges("bytes=,", 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ByteRangesTest, ContentRangeNamesFirstAndLastByte) {
  // The last byte is offset plus length minus one: 0 + 5 - 1 = 4.
  EXPECT_EQ(contentRangeValue({0, 5}, 10), "bytes 0-4/10");
  EXPECT_EQ(contentRangeValue({9, 1}, 10), "bytes 9-9/10");
}

}  // namespace
}  // namespace vexo::http
