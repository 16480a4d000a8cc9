/*
 * Follows cookies in both directions: reading them from request headers, and writing the
 * Set-Cookie texts for login and for clearing. The reading tests go from findCookie on one header
 * text up to a real Exchange with several Cookie headers, built by withCookies over a fake
 * transport. The writing tests check value cleaning and the HTTP date first, then the full texts
 * that combine the two. The last test runs in the Berlin time zone, since adding calendar years
 * depends on local time.
 */
#include "http/cookies.hpp"
#include "access/session_cookies.hpp"
#include "berlin_zone.hpp"
#include "fake_transport.hpp"
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace http = vexo::http;
// Runs `read` on a request that carries the given Cookie headers.
template <class Read>
auto withCookies(const std::vector<std::string>& cookieHeaders, Read read) {
  http::Exchange::Head head;
  // insert adds a field beside those of the same name, where set would replace them, so several
  // Cookie headers stay separate and in order.
  for (const auto& value : cookieHeaders) head.insert(boost::beast::http::field::cookie, value);
  head.insert(boost::beast::http::field::host, "example");
  // Declared before the exchange, and so destroyed after it.
  vexo::testing::FakeTransport transport;
  http::Exchange exchange(head, "/do", "", "127.0.0.1:5000", transport, vexo::ServerLimits{});
  // The exchange ends with this call, so `read` must return something that owns its data, not a
  // view into the request.
  return read(exchange);
}

std::string tokenOf(const std::vector<std::string>& cookieHeaders) {
  return withCookies(cookieHeaders, vexo::access::getTokenFromCookies);
}

TEST(Cookies, FindCookie) {
  struct Case {
    const char* header;
    const char* name;
    std::optional<std::string> value;
  };
  // The rows fix these rules: the first match wins, names match whole and by case, and blanks
  // around names and values are cut. One enclosing pair of quotes is removed, but a lone quote
  // stays. The value starts after the first "=", so "JWT=a=b" gives "a=b". An empty value is
  // found, unlike a name without "=", which gives nullopt.
  const Case cases[] = {
      {"JWT=a.b.c", "JWT", "a.b.c"},
      {"user=bob; JWT=first; JWT=second", "JWT", "first"},
      {"  user = bob ;\tJWT =  tok  ", "JWT", "tok"},
      {"XJWT=1; JWTX=2; JWT=3", "JWT", "3"},
      {"jwt=1", "JWT", std::nullopt},
      {"user=bob", "JWT", std::nullopt},
      {"", "JWT", std::nullopt},
      {"JWT; user=bob", "JWT", std::nullopt},
      {";;JWT=x;", "JWT", "x"},
      {"JWT=\"quoted\"", "JWT", "quoted"},
      {"JWT=\"", "JWT", "\""},
      {"JWT=a=b", "JWT", "a=b"},
      {"JWT=; user=bob", "JWT", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::findCookie(c.header, c.name), c.value) << c.header;
}

TEST(Cookies, TokenOverAllCookieHeaders) {
  // The token reader has no nullopt: a missing cookie and an empty one both come back as "".
  EXPECT_EQ(tokenOf({}), "");
  EXPECT_EQ(tokenOf({"user=bob"}), "");
  EXPECT_EQ(tokenOf({"user=bob", "JWT=\"t.o.k\""}), "t.o.k");
  EXPECT_EQ(tokenOf({"JWT=first", "JWT=second"}), "first");
  EXPECT_EQ(tokenOf({"JWT=", "user=bob"}), "");
}

TEST(Cookies, CookieHeadersJoinInOrder) {
  EXPECT_EQ(withCookies({}, http::requestCookies), "");
  EXPECT_EQ(withCookies({"a=1", "b=2; c=3"}, http::requestCookies), "a=1; b=2; c=3");
}

TEST(Cookies, SanitizeDropsWhatAValueCannotCarry) {
  EXPECT_EQ(http::sanitizeCookieValue("plain-Value_1.2~!#$%&'()*+,/:<=>?@[]^`{|}"),
            "plain-Value_1.2~!#$%&'()*+,/:<=>?@[]^`{|}");
  EXPECT_EQ(http::sanitizeCookieValue("a\"b;c\\d e"), "abcd e");
  // The length 10 carries the text past the NUL before "w" and takes in the literal's own closing
  // NUL; both are dropped.
  EXPECT_EQ(http::sanitizeCookieValue(std::string("x\r\ny\tz\x7f\0w", 10)), "xyzw");
  // Both UTF-8 bytes of the one letter go, so no half character is left.
  EXPECT_EQ(http::sanitizeCookieValue("j\xc3\xbcrgen"), "jrgen");
}

TEST(Cookies, HttpDate) {
  EXPECT_EQ(http::httpDateGmt(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::httpDateGmt(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(http::httpDateGmt(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
  // A signed 64-bit count of nanoseconds since 1970 ends in 2262, so this date needs arithmetic in
  // a coarser unit.
  EXPECT_EQ(http::httpDateGmt(10413792000), "Mon, 01 Jan 2300 00:00:00 GMT");  // past 2262
}

TEST(Cookies, SetCookieTexts) {
  // The last argument decides whether HttpOnly is appended.
  EXPECT_EQ(vexo::access::loginCookie("JWT", "a.b.c", 1136214245, true),
            "JWT=a.b.c; Path=/; Expires=Mon, 02 Jan 2006 15:04:05 GMT; HttpOnly");
  EXPECT_EQ(vexo::access::loginCookie("user", "j\xc3\xbcrgen", 0, false),
            "user=jrgen; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(vexo::access::loginCookie("user", "a;b\"c", 0, false),
            "user=abc; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  // Blanks and commas survive the cleaning but put the value in quotes. In the case before, the
  // semicolon and quote are dropped first, so "abc" needs none.
  EXPECT_EQ(vexo::access::loginCookie("user", "a b", 0, false),
            "user=\"a b\"; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(vexo::access::loginCookie("user", "a,b", 0, false),
            "user=\"a,b\"; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT");

  EXPECT_EQ(vexo::access::clearingCookie("JWT", "a.b.c"), "JWT=a.b.c; Max-Age=0");
  EXPECT_EQ(vexo::access::clearingCookie("user", ""), "user=; Max-Age=0");
  // With CR and LF dropped, the text cannot begin a second header line; the blank that remains
  // brings the quotes.
  EXPECT_EQ(vexo::access::clearingCookie("user", "x\r\nSet-Cookie: y"),
            "user=\"xSet-Cookie: y\"; Max-Age=0");
}

using CookiesInBerlin = vexo::testing::BerlinZone;

TEST_F(CookiesInBerlin, AddCalendarYearsKeepsLocalDateAndTime) {
  struct Case {
    const char* what;
    std::time_t from;
    std::time_t to;
  };
  // The spans differ, so adding a fixed number of seconds would fail. The first and third are 366
  // days. The second is 365 days less one hour, because the clocks go forward on the morning of
  // 2025-03-30. February 29 has no match in 2025 and moves on to March 1.
  const Case cases[] = {
      {"2024-01-15 10:00 -> 2025-01-15 10:00", 1705309200, 1736931600},
      {"2024-03-30 12:00 CET -> 2025-03-30 12:00 CEST", 1711796400, 1743328800},
      {"2024-02-29 12:00 -> 2025-03-01 12:00", 1709204400, 1740826800},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vexo::access::addCalendarYearsLocal(c.from, 1), c.to) << c.what;
}

}  // namespace
