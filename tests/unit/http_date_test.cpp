#include "http/http_date.hpp"

#include <gtest/gtest.h>

namespace vexo::http {
namespace {

using namespace std::chrono;

// 1994-11-06 08:49:37 UTC, the example date of the HTTP standards.
constexpr sys_seconds kExample{seconds{784111777}};

TEST(HttpDateTest, FormatsImfFixdateInGmtDroppingFractions) {
  EXPECT_EQ(formatHttpDate(kExample + milliseconds{999}), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(sys_days{2024y / February / 29} + hours{23} + minutes{5}),
            "Thu, 29 Feb 2024 23:05:00 GMT");
}

TEST(HttpDateTest, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    sys_seconds want;
  };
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
