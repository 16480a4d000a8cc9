/*
 * Checks the writing and reading of HTTP dates. formatHttpDate always gives a text, clamping times
 * outside the years 0000 to 9999, and fitsHttpDate tells whether a time was inside that range.
 * parseHttpDate reads three forms and must return the same second for a text that formatHttpDate
 * wrote without clamping.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vexo::http {
namespace {

using namespace std::chrono;

// 1994-11-06 08:49:37 UTC, the example date of the HTTP standards.
constexpr sys_seconds kExample{seconds{784111777}};

TEST(HttpDateTest, FormatsImfFixdateInGmtDroppingFractions) {
  // 999 milliseconds are cut off, not rounded up to second 38.
  EXPECT_EQ(formatHttpDate(kExample + milliseconds{999}), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(sys_days{2024y / February / 29} + hours{23} + minutes{5}),
            "Thu, 29 Feb 2024 23:05:00 GMT");
}

TEST(HttpDateTest, WritesEveryYearItCanAndClampsTheRest) {
  struct Case {
    std::int64_t seconds;
    const char* text;
    bool fits;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // -1 needs rounding down to the day before; rounding toward zero would land on 1 January 1970.
  // The rows one second outside the range repeat the text of the nearest limit, and differ only in
  // fits.
  const Case cases[] = {
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT", true},
      {-315619200, "Fri, 01 Jan 1960 00:00:00 GMT", true},
      // Past the reach of a nanosecond clock.
      {10413792000, "Mon, 01 Jan 2300 00:00:00 GMT", true},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT", true},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT", true},
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT", false},
      {kMax, "Fri, 31 Dec 9999 23:59:59 GMT", false},
      {-62167219201, "Sat, 01 Jan 0000 00:00:00 GMT", false},
      {kMin, "Sat, 01 Jan 0000 00:00:00 GMT", false},
  };
  for (const auto& c : cases) {
    const sys_seconds time{seconds{c.seconds}};
    EXPECT_EQ(formatHttpDate(time), c.text) << c.seconds;
    EXPECT_EQ(fitsHttpDate(time), c.fits) << c.seconds;
    // A clamped text parses to the limit, not to the time it came from, so only times that fit can
    // make the round trip.
    if (c.fits) {
      EXPECT_EQ(parseHttpDate(c.text), time) << c.text;
    }
  }
}

TEST(HttpDateTest, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    sys_seconds want;
  };
  // Letter case does not matter, and the day in the third form may be padded with a space or a
  // zero. The weekday is not compared with the date: 1 January 1969 was a Wednesday, yet "Monday"
  // is accepted.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},
      {"Sun Nov 06 08:49:37 1994", kExample},
      {"sun, 06 nov 1994 08:49:37 GMT", kExample},
      {"Thu, 29 Feb 2024 23:05:00 GMT", sys_days{2024y / February / 29} + hours{23} + minutes{5}},
      // Two-digit years from 69 on are the 1900s.
      {"Monday, 01-Jan-69 00:00:00 GMT", sys_days{1969y / January / 1}},
      {"Sunday, 01-Jan-68 00:00:00 GMT", sys_days{2068y / January / 1}},
      {"Mon Jan 16 00:00:00 2017", sys_days{2017y / January / 16}},
  };
  for (const auto& c : cases) {
    auto parsed = parseHttpDate(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
}

TEST(HttpDateTest, RejectsMalformedDates) {
  // Each form keeps its own widths: a one-digit day or two-digit year fails in the first form, a
  // four-digit year in the dashed one. "31 Feb" has the right shape but is no calendar day, and a
  // single trailing space is enough to refuse.
  for (const char* text : {
           "",
           "yesterday",
           "Sun, 06 Nov 1994 08:49:37 PST",
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun, 31 Feb 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Foo 1994 08:49:37 GMT",
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sun Nov  6 08:49:37 94",
       })
    EXPECT_FALSE(parseHttpDate(text)) << '"' << text << '"';
}

}  // namespace
}  // namespace vexo::http
