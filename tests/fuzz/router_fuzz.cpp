// The real route table against any method and path: every redirect stays on this server (a
// rooted path, never "//host" or "/\host"), lands on a route rather than redirecting again, and
// carries no byte that could split a header; route parameters have their promised shape.
#include "core/url_text.hpp"
#include "fuzz_input.hpp"
#include "http/router.hpp"
#include "server/routes.hpp"
#include "web/asset_store.hpp"

using namespace vexo;

namespace {

// Builds the table on the first call and keeps it for the whole process, so the returned reference
// stays valid and later inputs reuse it. The asset tables are set up before routeTable() is
// called.
const http::Router& router() {
  static const access::RouteTable table = [] {
    web::initAssetTables();
    return access::RouteTable(server::routeTable());
  }();
  return table.router();
}

}  // namespace

// libFuzzer calls this once before the first input, so building the table is not counted as that
// input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  router();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view method = in.field();
  const std::string_view query = in.field();
  // Taken last so that a path may hold NUL bytes, which the method and the query cannot.
  const std::string_view path = in.rest();

  const auto decision = router().decide(method, path, query);
  using D = http::Router::Decision;
  switch (decision.kind) {
    case D::Route:
      fuzz::check(decision.handler != nullptr, "route without handler");
      for (const auto& [name, value] : decision.params.items()) {
        fuzz::check(!value.empty(), "empty parameter", path);
        if (name == "filepath") fuzz::check(value.starts_with('/'), "rest without its slash", path);
        if (name == "filename")
          fuzz::check(value.find('/') == std::string::npos, "segment parameter with a slash", path);
      }
      break;
    case D::Redirect: {
      const std::string_view location = decision.location;
      // The path part alone: "/a/?x=1" gives "/a/". Without a "?" find() returns npos and substr()
      // keeps the whole text.
      const std::string_view target = location.substr(0, location.find('?'));
      fuzz::check(
          target.starts_with('/') && !target.starts_with("//") && !target.starts_with("/\\"),
          "redirect leaves the server", location);
      for (char c : target)
        fuzz::check(static_cast<unsigned char>(c) > ' ' && c != 0x7F, "raw byte in Location",
                    location);
      // What follows the path must be exactly "?" and the query as given, so "a=1" needs "?a=1"
      // and an empty query needs nothing, not even a bare "?".
      fuzz::check(location.substr(target.size()) == (query.empty() ? "" : "?" + std::string(query)),
                  "query not kept", location);
      // The target is escaped text while decide() is given decoded paths, so it is decoded before
      // the router is asked again, as a client following the redirect would cause.
      const auto decoded = core::percentDecodePath(target);
      fuzz::check(decoded.has_value(), "Location does not decode", location);
      fuzz::check(router().decide(method, *decoded, "").kind != D::Redirect, "redirect loops",
                  location);
      break;
    }
    case D::Options:
    case D::MethodNotAllowed:
      fuzz::check(decision.allow.ends_with("OPTIONS"), "Allow without OPTIONS", decision.allow);
      break;
    case D::NotFound:
      break;
  }
  return 0;
}
