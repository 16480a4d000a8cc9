#include "access/filter_router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/shared_path.hpp"

namespace {

using vexo::access::joinSegments;
using vexo::access::originMatchesHost;
using vexo::access::resolveSegments;
using Segments = std::vector<std::string>;

TEST(SharedPath, ResolvesValuesWithoutClimbingAboveTheRoot) {
  struct Case {
    std::string value;
    Segments segments;
  };
  const Case cases[] = {
      {"", {}},
      {"/", {}},
      {"//", {}},
      {"docs", {"docs"}},
      {"/docs/a.txt", {"docs", "a.txt"}},
      {"//docs//2019/./a.txt/", {"docs", "2019", "a.txt"}},
      {"x/../docs/new", {"docs", "new"}},
      {"../docs", {"docs"}},
      {"/../../..", {}},
      {"a/b/../../..//c", {"c"}},
      {"docs/..", {}},
      {"...", {"..."}},
      {".hidden/..x", {".hidden", "..x"}},
      // A backslash is a byte of a file name, not a separator: no way up through it.
      {"docs\\..\\priv", {"docs\\..\\priv"}},
      {"..\\priv/a", {"..\\priv", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveSegments(c.value), c.segments) << c.value;
}

TEST(SharedPath, JoinsSegmentsToARoot) {
  EXPECT_EQ(joinSegments("/srv/share", {}), "/srv/share");
  EXPECT_EQ(joinSegments("/srv/share", {"docs", "a.txt"}), "/srv/share/docs/a.txt");
  EXPECT_EQ(joinSegments("/", {"docs", "a.txt"}), "/docs/a.txt");
  EXPECT_EQ(joinSegments("/", {}), "/");
}

TEST(FilterRouter, OriginMatchesOnlyTheSameHostAndPort) {
  struct Case {
    std::string origin, host;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://example.com", "example.com", true},
      {"http://example.com:80", "example.com", true},
      {"http://example.com", "example.com:80", true},
      {"HTTP://Example.COM", "example.com", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://example.com", "example.com:", true},
      {"https://example.com:443", "example.com:443", true},
      {"https://example.com", "example.com:443", true},
      // This server speaks plain HTTP: a bare Host is port 80, not an HTTPS page's 443.
      {"https://example.com", "example.com", false},
      {"http://example.com:8080", "example.com", false},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://evil.example", "example.com", false},
      {"http://example.com.evil", "example.com", false},
      {"http://[::1]:8080", "[::2]:8080", false},
      {"null", "example.com", false},
      {"", "example.com", false},
      {"ftp://example.com", "example.com", false},
      {"ftp://example.com:80", "example.com:80", true},
      {"http://example.com/path", "example.com", false},
      {"http://user@example.com", "example.com", false},
      {"http://example.com:99999", "example.com:99999", false},
      {"http://example.com:8o", "example.com:8o", false},
      {"http://example.com", "", false},
      {"http://[::1", "[::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(originMatchesHost(c.origin, c.host), c.same) << c.origin << " vs " << c.host;
}

}  // namespace
