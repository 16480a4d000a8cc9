#include "access/filter_router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/routes.hpp"
#include "web/asset_store.hpp"

namespace {

using vexo::access::Check;
using vexo::access::originMatchesHost;
using vexo::access::Refusal;
using vexo::access::RouteTable;

const RouteTable& serverTable() {
  static const RouteTable table = [] {
    vexo::web::initAssetTables();
    return RouteTable(vexo::server::routeTable());
  }();
  return table;
}

// What the filter asks of each request, as the server's own table says: byte prefixes, so paths
// that no route takes are judged like their neighbours ("/do" takes "/donate" and
// "/downloaddir/x"), HEAD as GET, and free paths free for every method.
TEST(FilterRouter, JudgesRequestsByTheRouteTable) {
  struct Case {
    const char* method;
    const char* path;
    bool free;
    Check check;             // Session when no row takes the request
    std::string value = "";  // the path value, for Read and Write rows that name it by URL
  };
  const Case cases[] = {
      {"GET", "/", true, Check::Free},
      {"PUT", "/", true, Check::Session},
      {"GET", "/x", false, Check::Session},
      {"GET", "/session", true, Check::Session},
      {"PUT", "/sessionx", true, Check::Session},
      {"POST", "/session", true, Check::Free},
      {"DELETE", "/session", true, Check::Free},
      {"GET", "/asset/css/vexo.css", true, Check::Free},
      {"POST", "/assetx", true, Check::Session},
      {"GET", "/contact", false, Check::Session},
      {"GET", "/donate", false, Check::Session},
      {"GET", "/do", false, Check::HandlerChecks},
      {"GET", "/dox", false, Check::HandlerChecks},
      {"GET", "/downloaddir/a.zip", false, Check::HandlerChecks},
      {"POST", "/do", false, Check::Write},
      {"POST", "/donate", false, Check::Write},
      {"DELETE", "/do", false, Check::Write},
      {"DELETE", "/downloaddir/a.zip", false, Check::Write},
      {"DELETE", "/upload", false, Check::Session},
      {"POST", "/upload", false, Check::Write},
      {"POST", "/uploads", false, Check::Write},
      {"GET", "/upload", false, Check::Session},
      {"POST", "/newtext", false, Check::Write},
      {"GET", "/exist", false, Check::Read},
      {"HEAD", "/existing", false, Check::Read},
      {"POST", "/exist", false, Check::Session},
      {"GET", "/shared/docs/a.txt", false, Check::Read, "//docs/a.txt"},
      {"HEAD", "/shared/x/../docs/a.txt", false, Check::Read, "//x/../docs/a.txt"},
      {"GET", "/sharedx/y", false, Check::Read, "/x/y"},
      {"GET", "/shared", false, Check::Read, "/"},
      {"POST", "/shared/a", false, Check::Session},
      {"OPTIONS", "/do", false, Check::Session},
      {"PUT", "/do", false, Check::Session},
  };
  const RouteTable& table = serverTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(table.isFree(c.path), c.free);
    const auto* rule = table.ruleFor(c.method, c.path);
    EXPECT_EQ(rule ? rule->check : Check::Session, c.check);
    if (!c.value.empty()) {
      EXPECT_EQ(RouteTable::pathValue(*rule, c.path, nullptr), c.value);
    }
  }
  // Rows whose path is a form value name the field, and only the probe for a free name is
  // refused by its status alone.
  struct Field {
    const char* method;
    const char* path;
    const char* field;
    bool decoded;
    Refusal refusal;
  };
  const Field fields[] = {
      {"POST", "/do", "filepath", true, Refusal::Json},
      {"DELETE", "/do", "filepath", true, Refusal::Json},
      {"POST", "/upload", "folder", true, Refusal::Json},
      {"POST", "/newtext", "filepath", true, Refusal::Json},
      {"GET", "/exist", "file", false, Refusal::StatusOnly},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(std::string(f.method) + " " + f.path);
    const auto* rule = table.ruleFor(f.method, f.path);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->path.field, f.field);
    EXPECT_EQ(rule->path.decodedOnce, f.decoded);
    EXPECT_EQ(rule->path.carriesFile, std::string_view(f.path) == "/upload");
    EXPECT_EQ(rule->refusal, f.refusal);
  }
}

TEST(FilterRouter, OriginMatchesTheSameHostAndPortsWhereBothNameOne) {
  struct Case {
    std::string origin, host;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://example.com", "example.com", true},
      {"http://example.com:80", "example.com", true},
      {"http://example.com", "example.com:80", true},
      {"HTTP://Example.COM", "example.com.", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://example.com", "example.com:", true},
      {"https://example.com:443", "example.com:443", true},
      // Behind a TLS proxy that passes the name on: "Host" carries no port, or the proxy's.
      {"https://example.com", "example.com", true},
      {"https://example.com:8443", "example.com", true},
      {"https://example.com", "example.com:8080", true},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://evil.example", "example.com", false},
      {"http://example.com.evil", "example.com", false},
      {"http://[::1]:8080", "[::2]:8080", false},
      {"null", "example.com", false},
      {"", "example.com", false},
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
