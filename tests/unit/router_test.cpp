/*
 * Checks the router at two levels: decide(), which picks a route, redirect or refusal, and
 * serve(), which turns that choice into a response. Most tests load the server's real route table
 * with its handlers swapped for Tagged ones, so a result can be traced to its row without running
 * server code. The tests of registration rules build small routers of their own instead.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake_transport.hpp"
#include "run_coroutine.hpp"
#include "server/routes.hpp"

namespace vexo::http {
namespace {

namespace bhttp = boost::beast::http;
using Kind = Router::Decision::Kind;

// A handler that names its route and writes its parameters into the body, so a test can tell
// which route ran and what it was given.
struct Tagged {
  // Holds method and pattern when made by serverRoutes, as in "GET /do", but the bare pattern in
  // tests that add routes themselves.
  std::string pattern;
  asio::awaitable<void> operator()(Exchange& ex) const {
    std::string text = "route " + pattern;
    for (const auto& [name, value] : ex.params().items()) text += " " + name + "=" + value;
    ex.response().setBody(text);
    co_return;
  }
};

// Gives an empty string both when the decision has no handler and when the handler is not a
// Tagged, since target then returns null.
std::string routePattern(const Router::Decision& d) {
  const Tagged* tagged = d.handler ? d.handler->target<Tagged>() : nullptr;
  return tagged ? tagged->pattern : "";
}

// The server's route table, each handler replaced by one that names its row's method and
// pattern ("GET /do").
Router serverRoutes() {
  Router router;
  for (const auto& route : server::routeTable())
    router.add(route.method, route.pattern,
               Tagged{std::string(route.method) + " " + std::string(route.pattern)});
  return router;
}

TEST(RouterTest, MatchesRoutesAndFillsParameters) {
  struct Case {
    const char* method;
    const char* path;
    const char* route;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Paths are matched in decoded form, hence the space in the file name. A catch-all value keeps
  // its leading slash and is not tidied: /shared//a/b.txt gives //a/b.txt, and /shared/../x gives
  // /../x instead of leaving the route.
  const Case cases[] = {
      {"GET", "/", "GET /", {}},
      {"GET", "/do", "GET /do", {}},
      {"DELETE", "/do", "DELETE /do", {}},
      {"POST", "/do", "POST /do", {}},
      {"DELETE", "/session", "DELETE /session", {}},
      {"GET",
       "/downloaddir/My Files.zip",
       "GET /downloaddir/:filename",
       {{"filename", "My Files.zip"}}},
      {"GET", "/asset/css/vexo.css", "GET /asset/*filepath", {{"filepath", "/css/vexo.css"}}},
      {"GET", "/shared/", "GET /shared/*filepath", {{"filepath", "/"}}},
      {"GET", "/shared//a/b.txt", "GET /shared/*filepath", {{"filepath", "//a/b.txt"}}},
      {"GET", "/shared/../x", "GET /shared/*filepath", {{"filepath", "/../x"}}},
  };
  Router router = serverRoutes();
  for (const auto& c : cases) {
    auto d = router.decide(c.method, c.path, "");
    // Stops at the first wrong kind, because the route and parameters mean nothing without a
    // match.
    ASSERT_EQ(d.kind, Kind::Route) << c.method << " " << c.path;
    EXPECT_EQ(routePattern(d), c.route) << c.path;
    EXPECT_EQ(d.params.items(), c.params) << c.path;
  }
}

TEST(RouterTest, AnswersRequestsNoRouteTakes) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    Kind kind;
    bhttp::status status;
    std::string location;
    std::string allow;
  };
  using S = bhttp::status;
  // GET and HEAD are redirected with 301, other methods with 307, which obliges the client to
  // repeat the same method and body. The location is encoded again from the decoded path, so a
  // space becomes %20 and a percent sign %25, while the query is appended as it came. An empty
  // parameter does not match, which is why /downloaddir/ is not found. For GET on *, the Allow
  // list names the other methods.
  const Case cases[] = {
      // Trailing slash added or removed.
      {"GET", "/contact/", "", Kind::Redirect, S::moved_permanently, "/contact", ""},
      {"GET", "/shared", "", Kind::Redirect, S::moved_permanently, "/shared/", ""},
      {"POST", "/upload/", "", Kind::Redirect, S::temporary_redirect, "/upload", ""},
      {"GET", "/contact/", "a=1&b", Kind::Redirect, S::moved_permanently, "/contact?a=1&b", ""},
      // Case, repeated slashes and dot segments corrected; parameters keep their spelling.
      {"GET", "/DO", "", Kind::Redirect, S::moved_permanently, "/do", ""},
      {"POST", "/Do", "", Kind::Redirect, S::temporary_redirect, "/do", ""},
      {"GET", "/DO", "dowhat=list", Kind::Redirect, S::moved_permanently, "/do?dowhat=list", ""},
      {"GET", "/SHARED/a.txt", "", Kind::Redirect, S::moved_permanently, "/shared/a.txt", ""},
      {"GET", "/Contact/", "", Kind::Redirect, S::moved_permanently, "/contact", ""},
      {"DELETE", "/SESSION/", "", Kind::Redirect, S::temporary_redirect, "/session", ""},
      {"GET", "//donate", "", Kind::Redirect, S::moved_permanently, "/donate", ""},
      {"GET", "/x/../exist", "", Kind::Redirect, S::moved_permanently, "/exist", ""},
      {"GET", "/DownloadDir/My.ZIP", "", Kind::Redirect, S::moved_permanently,
       "/downloaddir/My.ZIP", ""},
      {"GET", "/Shared/a b%\"<>.txt", "", Kind::Redirect, S::moved_permanently,
       "/shared/a%20b%25%22%3C%3E.txt", ""},
      {"GET", "/SHARED", "", Kind::Redirect, S::moved_permanently, "/shared/", ""},
      // HEAD goes where GET goes, redirects included; wherever GET is allowed, so is HEAD.
      {"HEAD", "/DO", "", Kind::Redirect, S::moved_permanently, "/do", ""},
      {"HEAD", "/shared", "q", Kind::Redirect, S::moved_permanently, "/shared/?q", ""},
      {"HEAD", "/upload", "", Kind::MethodNotAllowed, S::method_not_allowed, "", "POST, OPTIONS"},
      // Methods without routes are never redirected.
      {"PUT", "/do", "", Kind::MethodNotAllowed, S::method_not_allowed, "",
       "GET, HEAD, DELETE, POST, OPTIONS"},
      {"PUT", "/DO", "", Kind::NotFound, S::not_found, "", ""},
      {"POST", "/exist", "", Kind::MethodNotAllowed, S::method_not_allowed, "",
       "GET, HEAD, OPTIONS"},
      {"DELETE", "/shared/x", "", Kind::MethodNotAllowed, S::method_not_allowed, "",
       "GET, HEAD, OPTIONS"},
      {"OPTIONS", "/do", "", Kind::Options, S::ok, "", "GET, HEAD, DELETE, POST, OPTIONS"},
      {"OPTIONS", "/session", "", Kind::Options, S::ok, "", "DELETE, POST, OPTIONS"},
      {"OPTIONS", "*", "", Kind::Options, S::ok, "", "GET, HEAD, DELETE, POST, OPTIONS"},
      {"GET", "*", "", Kind::MethodNotAllowed, S::method_not_allowed, "",
       "HEAD, DELETE, POST, OPTIONS"},
      {"OPTIONS", "/nothing", "", Kind::NotFound, S::not_found, "", ""},
      {"GET", "/nothing", "", Kind::NotFound, S::not_found, "", ""},
      {"GET", "/downloaddir/", "", Kind::NotFound, S::not_found, "", ""},
  };
  Router router = serverRoutes();
  for (const auto& c : cases) {
    auto d = router.decide(c.method, c.path, c.query);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.location, c.location);
    EXPECT_EQ(d.allow, c.allow);
  }
}

TEST(RouterTest, NeverRedirectsTheRootOrConnect) {
  Router router;
  router.add("GET", "/shared/*filepath", Tagged{"/shared/*filepath"});
  // A GET for /x or /X/ would be sent on to such a route, by the slash or case correction tested
  // above; for CONNECT both must stay not found. Likewise / has no route here and must not be led
  // to the catch-all.
  router.add("CONNECT", "/x/", Tagged{"/x/"});
  EXPECT_EQ(router.decide("GET", "/", "").kind, Kind::NotFound);
  EXPECT_EQ(router.decide("CONNECT", "/x", "").kind, Kind::NotFound);
  EXPECT_EQ(router.decide("CONNECT", "/X/", "").kind, Kind::NotFound);
}

TEST(RouterTest, RejectsMalformedAndConflictingPatterns) {
  const std::vector<std::vector<const char*>> bad = {
      {""},
      {"do"},
      {"/a/:"},
      {"/a/*"},
      {"/a/*rest/b"},
      {"/a/x:y"},
      {"/a/b*"},
      {"/do", "/do"},
      {"/a/:x", "/a/b"},
      {"/a/b", "/a/:x"},
      {"/a/:x", "/a/:y/c"},
      {"/a/", "/a/*rest"},
      {"/a/*rest", "/a/:x"},
  };
  for (const auto& patterns : bad) {
    Router router;
    // The whole loop is the tested statement, so a throw from any pattern in the row passes.
    EXPECT_THROW(for (const char* pattern
                      : patterns) router.add("GET", pattern, Tagged{pattern}),
                 std::invalid_argument)
        << patterns.back();
  }
  // Separate methods, and patterns that part at a static segment, live side by side.
  Router router;
  EXPECT_NO_THROW({
    router.add("GET", "/do", Tagged{"/do"});
    router.add("POST", "/do", Tagged{"/do"});
    router.add("GET", "/a", Tagged{"/a"});
    router.add("GET", "/a/*rest", Tagged{"/a/*rest"});
    router.add("GET", "/u/:id", Tagged{"/u/:id"});
    router.add("GET", "/u/:id/photo", Tagged{"/u/:id/photo"});
  });
  EXPECT_EQ(routePattern(router.decide("GET", "/a", "")), "/a");
  EXPECT_EQ(routePattern(router.decide("GET", "/u/7/photo", "")), "/u/:id/photo");
  // An empty handler is refused on registration, before a request could reach it.
  EXPECT_THROW(router.add("GET", "/x", Handler{}), std::invalid_argument);
}

// Runs one request through serve() on the fake transport's context. The transport is declared
// before the exchange that uses it, so it is destroyed after it, and the response is moved out
// because the exchange ends with this call.
Response serveOnce(const Router& router, std::string_view method, std::string path,
                   std::string query) {
  testing::FakeTransport transport;
  Exchange::Head head;
  head.method_string(method);
  Exchange ex(std::move(head), std::move(path), std::move(query), "127.0.0.1:5000", transport,
              ServerLimits{});
  testing::runCoroutine(transport.context(), router.serve(ex));
  return std::move(ex.response());
}

// The marker tells a missing header from one that is present but empty.
std::string header(const Response& r, std::string_view name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : std::string(it->value());
}

TEST(RouterTest, ServeWritesTheRoutersOwnAnswers) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    bhttp::status status;
    std::string location, allow, contentType, body;
  };
  using S = bhttp::status;
  const std::string html = "text/html; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  // The query stands unchanged in Location but is escaped in the HTML link, where & becomes &amp;
  // and ' becomes &#39;. Only GET and HEAD redirects carry that page; the POST one has neither
  // body nor Content-Type. HEAD on /shared/x/y runs the GET handler, as the body shows.
  const Case cases[] = {
      {"GET", "/DO", "a=1&b='2'", S::moved_permanently, "/do?a=1&b='2'", "<none>", html,
       "<a href=\"/do?a=1&amp;b=&#39;2&#39;\">Moved Permanently</a>.\n\n"},
      {"POST", "/Do", "x=1", S::temporary_redirect, "/do?x=1", "<none>", "<none>", ""},
      // HEAD's answer holds GET's body, so that its length is GET's; the connection sends none.
      {"HEAD", "/DO", "a=1", S::moved_permanently, "/do?a=1", "<none>", html,
       "<a href=\"/do?a=1\">Moved Permanently</a>.\n\n"},
      {"OPTIONS", "/do", "", S::ok, "<none>", "GET, HEAD, DELETE, POST, OPTIONS", "<none>", ""},
      {"PUT", "/do", "", S::method_not_allowed, "<none>", "GET, HEAD, DELETE, POST, OPTIONS", plain,
       "Method Not Allowed\n"},
      {"GET", "/nothing", "", S::not_found, "<none>", "<none>", plain, "404 page not found\n"},
      {"GET", "/downloaddir/a.zip", "", S::ok, "<none>", "<none>", "<none>",
       "route GET /downloaddir/:filename filename=a.zip"},
      {"GET", "/shared/x/y", "", S::ok, "<none>", "<none>", "<none>",
       "route GET /shared/*filepath filepath=/x/y"},
      {"HEAD", "/shared/x/y", "", S::ok, "<none>", "<none>", "<none>",
       "route GET /shared/*filepath filepath=/x/y"},
  };
  Router router = serverRoutes();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response r = serveOnce(router, c.method, c.path, c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Location"), c.location);
    EXPECT_EQ(header(r, "Allow"), c.allow);
    EXPECT_EQ(header(r, "Content-Type"), c.contentType);
    EXPECT_EQ(r.bodyText(), c.body);
    // The plain text answers are the router's own errors, and they must also forbid the browser to
    // guess another content type.
    if (c.contentType == plain) {
      EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    }
  }
}

}  // namespace
}  // namespace vexo::http
