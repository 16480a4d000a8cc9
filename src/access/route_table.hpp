#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "http/router.hpp"

// The server's routes, each with what the request filter must check before its handler runs.
// The router dispatches by these rows and the filter judges by them: adding a route is one row.
namespace vexo::access {

namespace asio = boost::asio;

// What the filter asks of a request that is not refused for its address or host.
enum class Check {
  Free,           // no session step: reachable without a valid token (the page, assets, login)
  Session,        // a valid token or none; no mask test
  HandlerChecks,  // as Session; the handler tests the mask itself, as the filter cannot name
                  // the path (the listing reports masks, the directory download reads a cookie)
  Read,           // a non-empty mask for the top directory of each path value
  Write,          // a mask holding "W" for the top directory of each path value (a non-empty
                  // one for a value read only)
};

// Where the request names a path whose top directory is judged.
struct PathValue {
  enum class From {
    Root,       // nothing: the shared root
    UrlPath,    // the URL path below the route's prefix ("/shared/docs/a.txt" gives "//docs/a.txt")
    FormField,  // a form value
    Destination,  // the path of the "Destination" header below the route's prefix (WebDAV)
  };
  From from = From::Root;
  std::string_view field;    // FormField: its name
  bool decodedOnce = false;  // the page percent-encodes it inside multipart bodies
  bool carriesFile = false;  // the body is an upload: its file parts spill onto the share
  bool carriesText = false;  // the body holds a text as long as a note may be
  bool readingOnly = false;  // on a Write row, judged for reading only (the source of a copy)

  bool operator==(const PathValue&) const = default;
};

// The value of a form field, as sent.
constexpr PathValue formValue(std::string_view field) {
  return {PathValue::From::FormField, field, false, false, false, false};
}
// The value of a form field, decoded once more (the page sends these percent-encoded).
constexpr PathValue encodedFormValue(std::string_view field) {
  return {PathValue::From::FormField, field, true, false, false, false};
}
// The folder of an upload, decoded once more; the body carries the file.
constexpr PathValue uploadFolder(std::string_view field) {
  return {PathValue::From::FormField, field, true, true, false, false};
}
// The folder of a new text, decoded once more; the body carries the text.
constexpr PathValue textFolder(std::string_view field) {
  return {PathValue::From::FormField, field, true, false, true, false};
}
constexpr PathValue urlPath() {
  return {PathValue::From::UrlPath, {}, false, false, false, false};
}
// A value that a Write row judges for reading only: what a copy or a download takes from.
constexpr PathValue readingOnly(PathValue value) {
  value.readingOnly = true;
  return value;
}
// Where a copy or a move goes: the "Destination" header's path under the route's prefix.
constexpr PathValue destination() {
  return {PathValue::From::Destination, {}, false, false, false, false};
}

// A "Destination" header: an absolute URI or an absolute path.
struct Destination {
  std::string authority;  // "host[:port]" of an absolute URI; "" for a path
  std::string path;       // percent-decoded, without query and fragment
};
// nullopt when the header is no such URI, or its path does not decode or holds a NUL byte.
std::optional<Destination> parseDestination(std::string_view header);

// How a refusal by mask is answered.
enum class Refusal {
  Json,        // 403 with the JSON error "has no privilege"
  StatusOnly,  // 403 alone: the page's probe for a free name reacts to the status
};

struct Route {
  std::string_view method;
  std::string_view pattern;
  http::Handler handler;
  Check check = Check::Session;
  // The values a Read or Write row judges, each on its own (a move names a source and a
  // destination): the request passes only if every one does. None judges the shared root.
  std::vector<PathValue> paths{};
  Refusal refusal = Refusal::Json;
  // File managers cannot keep the page's cookie: these rows also take HTTP Basic credentials,
  // and answer a guest's refusal with a challenge (401 and "WWW-Authenticate") instead of 403.
  bool basicSignIn = false;
};

// The rows, the router built from them, and the filter's lookup.
//
// The filter judges by byte prefixes, not by route matches, so that paths no route takes are
// judged like their neighbours and the router answers them: a row's prefix is its pattern up to
// the first wildcard, without a trailing "/" ("/downloaddir/:filename" gives "/downloaddir").
// "/do" is thus a prefix of "/donate" and "/downloaddir/x.zip", "/session" of "/sessions". The
// root pattern "/" stands only for itself.
//
// As the first row whose prefix takes a path judges it, a later row could be judged by an
// earlier one it never meant to follow ("/dofoo" by "/do"), and a free prefix frees every method
// ("/sessionlog" behind "/session"). The table therefore refuses such rows when it is built.
class RouteTable {
 public:
  // Throws std::invalid_argument on a pattern the router refuses, on a row whose prefix an
  // earlier row of its method takes with another check, path value or refusal, and on a free
  // row and a row that is not free where either's prefix takes the other's.
  explicit RouteTable(std::vector<Route> routes);

  // Whether a Free row's prefix takes the path, whatever the method: the router then answers
  // any method there without a session.
  bool isFree(std::string_view path) const;

  // The first row of the method (HEAD is judged as GET) whose prefix takes the path; nullptr
  // when none does, which the filter treats as Check::Session.
  const Route* ruleFor(std::string_view method, std::string_view path) const;

  // One path value of a request that `rule` judges, before it is clamped; "/" for Root. nullopt
  // for a destination that is missing, malformed or outside the prefix: no path of ours, which
  // the handler refuses.
  static std::optional<std::string> pathValue(const Route& rule, const PathValue& value,
                                              std::string_view urlPath, const http::Form* form,
                                              std::string_view destinationHeader = {});
  // The destination's path below the row's prefix, as pathValue gives it.
  static std::optional<std::string> destinationValue(const Route& rule, std::string_view header);

  const http::Router& router() const { return router_; }
  asio::awaitable<void> serve(http::Exchange& ex) const { return router_.serve(ex); }

 private:
  bool takes(std::size_t row, std::string_view path) const;
  void refuseShadowedRow(std::size_t row) const;

  std::vector<Route> routes_;
  std::vector<std::string> prefixes_;  // one per row
  http::Router router_;
};

}  // namespace vexo::access
