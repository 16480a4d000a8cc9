/*
 * Exercises the access filter from its table upward: which row judges a request, which tables are
 * refused when built, how path values are weighed against an account's mask, and when an Origin
 * agrees with a Host. The first test asks the server's own routes; the next two build small tables
 * around a stub handler, whose body text shows that a request got through and under which account.
 * The test that serves requests refills the process-wide authority and puts the old contents back
 * at its end.
 */
#include "access/filter_router.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/authority.hpp"
#include "fake_transport.hpp"
#include "run_coroutine.hpp"
#include "server/routes.hpp"
#include "web/asset_store.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = vexo::http;
namespace access = vexo::access;

using vexo::access::Check;
using vexo::access::originMatchesHost;
using vexo::access::Refusal;
using vexo::access::RouteTable;

// Built on first use and then shared for the rest of the run. The lambda fixes the order: the
// asset tables are filled before the routes are asked for.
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
    // Asked of the path alone, so it can be true where no row takes the method: PUT "/" is free,
    // yet its check is Session.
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
    // An empty value means that the case does not check it. A case that gives one must have a row,
    // as rule is dereferenced here.
    if (!c.value.empty()) {
      ASSERT_EQ(rule->paths.size(), 1u);
      // The value is what follows the bytes "/shared", with a slash put before it:
      // "/shared/docs/a.txt" gives "//docs/a.txt" and "/sharedx/y" gives "/x/y". Dot segments are
      // still in it at this step.
      EXPECT_EQ(RouteTable::pathValue(*rule, rule->paths[0], c.path, nullptr), c.value);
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
    ASSERT_EQ(rule->paths.size(), 1u);
    EXPECT_EQ(rule->paths[0].field, f.field);
    EXPECT_EQ(rule->paths[0].decodedOnce, f.decoded);
    EXPECT_EQ(rule->paths[0].carriesFile, std::string_view(f.path) == "/upload");
    EXPECT_EQ(rule->refusal, f.refusal);
  }
}

// Shows that the filter let a request through, and as whom: a guest's empty account leaves "ran as
// " with nothing after it. The lambda is a coroutine and captures nothing; captures would live in
// the lambda object, not in the coroutine's frame.
http::Handler ran() {
  return [](http::Exchange& ex) -> asio::awaitable<void> {
    ex.response().setBody("ran as " + ex.account());
    co_return;
  };
}

// The filter judges by the first row whose prefix takes a path, so a row that an earlier one
// would judge otherwise is refused when the table is built, whatever the method of a free row.
TEST(FilterRouter, TableRefusesRowsAnEarlierRowWouldJudge) {
  using access::formValue;
  using access::Route;
  using access::urlPath;
  struct Case {
    const char* name;
    std::vector<Route> rows;
    bool refused;
  };
  // Prefixes overlap as bytes, so "/downloaddir/:f" lies behind "/do". In "HEAD judged as GET",
  // HEAD "/dofoo" would meet the GET "/do" row first and get HandlerChecks instead of Session.
  // Differing methods keep two judged rows apart, but not a free row from a judged one, since a
  // free prefix is free for every method.
  const Case cases[] = {
      {"another check",
       {{"GET", "/do", ran(), Check::HandlerChecks}, {"GET", "/dofoo", ran(), Check::Read}},
       true},
      {"another path value",
       {{"POST", "/do", ran(), Check::Write, {formValue("filepath")}},
        {"POST", "/dofoo", ran(), Check::Write, {formValue("folder")}}},
       true},
      {"another refusal",
       {{"GET", "/exist", ran(), Check::Read, {formValue("file")}, Refusal::StatusOnly},
        {"GET", "/existing", ran(), Check::Read, {formValue("file")}}},
       true},
      {"HEAD judged as GET",
       {{"GET", "/do", ran(), Check::HandlerChecks}, {"HEAD", "/dofoo", ran(), Check::Session}},
       true},
      {"behind a free row of another method",
       {{"POST", "/session", ran(), Check::Free}, {"GET", "/sessionlog", ran(), Check::Session}},
       true},
      {"a free row inside a judged one",
       {{"GET", "/shared/*p", ran(), Check::Read, {urlPath()}},
        {"DELETE", "/sharedfree", ran(), Check::Free}},
       true},
      {"a free row before the judged row it covers",
       {{"GET", "/asset/*p", ran(), Check::Free}, {"POST", "/assetlist", ran(), Check::Write}},
       true},
      {"judged alike",
       {{"GET", "/do", ran(), Check::HandlerChecks},
        {"GET", "/downloaddir/:f", ran(), Check::HandlerChecks}},
       false},
      {"free rows of several methods",
       {{"POST", "/session", ran(), Check::Free}, {"DELETE", "/session", ran(), Check::Free}},
       false},
      {"the narrower prefix first",
       {{"GET", "/dofoo", ran(), Check::Read, {formValue("f")}},
        {"GET", "/do", ran(), Check::HandlerChecks}},
       false},
      {"another method",
       {{"DELETE", "/do", ran(), Check::Write, {formValue("filepath")}},
        {"GET", "/dofoo", ran(), Check::Read, {formValue("file")}}},
       false},
      {"the free root stands for itself",
       {{"GET", "/", ran(), Check::Free}, {"POST", "/do", ran(), Check::Write}},
       false},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      EXPECT_THROW(RouteTable{c.rows}, std::invalid_argument) << c.name;
    } else {
      EXPECT_NO_THROW(RouteTable{c.rows}) << c.name;
    }
  }
}

// A row may name several path values (a move names its source and its destination): each is
// judged by the account's mask for it, and the handler sees the account the filter found.
TEST(FilterRouter, JudgesEveryPathValueOfARow) {
  using access::formValue;
  using access::readingOnly;
  // A copy, while store below refers to the shared object itself. The last statement of the test
  // puts it back, so nothing in between may return early, or these rules would reach later tests;
  // the loop therefore has to keep to EXPECT checks, which go on after a failure.
  const access::Authority saved = access::authority();
  auto& store = access::authority();
  store.reset();
  // The guest is the account with the empty name: it reads everywhere, writes under pub and may do
  // nothing under secret. Alice has her own rule for the root, and the guest's rule for secret
  // does not bind her, as the last case shows.
  store.insertRule("", "/", "R");
  store.insertRule("", "pub", "RW");
  store.insertRule("", "secret", "");
  store.accounts["alice"] = "pw";
  store.insertRule("alice", "/", "RW");
  const std::string alice = store.createToken("alice");

  // In a Write row each value needs the right to write unless readingOnly lowers it. The guest
  // only reads docs, so from=docs/a is refused for "/move" and passes for "/copy".
  auto table = std::make_shared<const RouteTable>(std::vector<access::Route>{
      {"POST", "/move", ran(), Check::Write, {formValue("from"), formValue("to")}},
      {"POST", "/copy", ran(), Check::Write, {readingOnly(formValue("from")), formValue("to")}},
  });
  const access::filterRouter filter{table};
  struct Case {
    std::string target;  // path and query
    std::string cookie;
    std::string body;  // "" for 403 "has no privilege"
  };
  // One refused value refuses the request. Dot segments are resolved before the mask is looked up:
  // "pub/../docs/b" is judged as docs, not as the writable pub.
  const Case cases[] = {
      {"/move?from=pub/a&to=pub/b", "", "ran as "},
      {"/move?from=docs/a&to=pub/b", "", ""},
      {"/move?from=pub/a&to=docs/b", "", ""},
      {"/move?from=pub/a&to=pub/../docs/b", "", ""},
      {"/copy?from=docs/a&to=pub/b", "", "ran as "},
      {"/copy?from=secret/a&to=pub/b", "", ""},
      {"/copy?from=pub/a&to=docs/b", "", ""},
      {"/move?from=docs/a&to=secret/b", "JWT=" + alice, "ran as alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.cookie);
    http::Exchange::Head head;
    head.method(bhttp::verb::post);
    head.version(10);
    if (!c.cookie.empty()) head.set(bhttp::field::cookie, c.cookie);
    // Every target must hold a "?". Without one, find gives npos, npos + 1 wraps to 0, and the
    // whole target would be passed as the query too.
    auto query = c.target.find('?');
    vexo::testing::FakeTransport transport;
    http::Exchange ex(head, c.target.substr(0, query), c.target.substr(query + 1), "127.0.0.1:5000",
                      transport, vexo::ServerLimits{});
    vexo::testing::runCoroutine(transport.context(), filter.serve(ex));
    // An empty body cannot be mistaken for a guest who passes, whose body is "ran as ".
    if (c.body.empty()) {
      EXPECT_EQ(ex.response().status, bhttp::status::forbidden);
      EXPECT_EQ(ex.response().bodyText(), R"({"error":"has no privilege"})");
    } else {
      EXPECT_EQ(ex.response().status, bhttp::status::ok);
      EXPECT_EQ(ex.response().bodyText(), c.body);
    }
  }
  store = saved;
}

TEST(FilterRouter, OriginMatchesTheSameHostAndPortsWhereBothNameOne) {
  struct Case {
    std::string origin, host;
    bool same;
  };
  // Equal text on both sides is not enough: port 99999 is out of range, "8o" is not a number and
  // "[::1" lacks its bracket, so each fails. So does an origin that carries a path or a user name,
  // or names no host, as "null" does.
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
