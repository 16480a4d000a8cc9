/*
 * Compiles route patterns into runs of literal text and wildcards, matches request paths against
 * them and answers what no route takes. add() checks and splits a pattern, and find() walks the
 * stored routes with matchPieces(). decide() tries an exact match, then a corrected path to
 * redirect to, then the methods the path would accept; serve() acts on the result. A Decision
 * points at a handler inside routes_ and nothing here locks, so add() must not run while requests
 * are being served.
 */
#include "http/router.hpp"

#include <stdexcept>

#include "core/request_path.hpp"
#include "core/text.hpp"
#include "core/url_text.hpp"
#include "http/stock_answers.hpp"

namespace vexo::http {

namespace {

// The empty check guards front(): splitSegments() yields an empty segment for "/" and after a
// trailing slash.
bool isWildcard(std::string_view segment) {
  return !segment.empty() && (segment.front() == ':' || segment.front() == '*');
}

bool equalText(std::string_view a, std::string_view b, bool ignoreCase) {
  return ignoreCase ? core::equalsIgnoringCase(a, b) : a == b;
}

// Relies on the leading "/" that add() has checked. "/a/b/" becomes "a", "b" and an empty segment,
// which keeps it distinct from "/a/b".
std::vector<std::string> splitSegments(std::string_view pattern) {
  std::vector<std::string> segments;
  std::size_t pos = 1;  // past the leading "/"
  while (true) {
    std::size_t end = pattern.find('/', pos);
    segments.emplace_back(pattern.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return segments;
}

[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  throw std::invalid_argument("route pattern '" + std::string(pattern) + "': " + std::string(why));
}

// Two patterns of one method may not both match a path: where they first differ, neither may be
// a wildcard. This keeps every lookup unambiguous, whatever the order of registration.
bool conflicts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Wildcard names count here: "/a/:x" and "/a/:y" first differ at index 1, and the last test
  // refuses them. Nothing past that segment is looked at, so "/:x/a" and "/b/c" are refused too,
  // although no path fits both.
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return true;
  if (i == a.size() || i == b.size()) return false;
  return isWildcard(a[i]) || isWildcard(b[i]);
}

std::string_view statusText(boost::beast::http::status status) {
  return status == boost::beast::http::status::moved_permanently ? "Moved Permanently"
                                                                 : "Temporary Redirect";
}

}  // namespace

// Every refusal comes before the first change to methods_ or routes_, so a rejected pattern leaves
// the router as it was.
void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  if (method.empty()) badPattern(pattern, "empty method");
  if (!handler) badPattern(pattern, "no handler");
  if (!pattern.starts_with('/')) badPattern(pattern, "must begin with '/'");

  Route route{std::string(method), splitSegments(pattern), {}, std::move(handler)};
  std::string literal = "/";
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    std::string_view segment = route.segments[i];
    bool last = i + 1 == route.segments.size();
    if (!isWildcard(segment)) {
      if (segment.find_first_of(":*") != std::string_view::npos)
        badPattern(pattern, "a wildcard must take a whole segment");
      literal += segment;
      if (!last) literal += '/';
      continue;
    }
    std::string_view name = segment.substr(1);
    if (name.empty() || name.find_first_of(":*") != std::string_view::npos)
      badPattern(pattern, "bad wildcard name");
    if (segment.front() == ':') {
      route.pieces.push_back({Piece::Static, literal});
      route.pieces.push_back({Piece::Param, std::string(name)});
      literal = last ? "" : "/";
    } else {
      if (!last) badPattern(pattern, "a catch-all must be the last segment");
      // The catch-all's value keeps the "/" in front of it.
      literal.pop_back();
      route.pieces.push_back({Piece::Static, literal});
      route.pieces.push_back({Piece::CatchAll, std::string(name)});
      literal.clear();
    }
  }
  if (!literal.empty()) route.pieces.push_back({Piece::Static, literal});

  for (const auto& other : routes_)
    if (other.method == method && conflicts(other.segments, route.segments))
      badPattern(pattern, "conflicts with an existing route");

  if (!hasMethod(method)) methods_.emplace_back(method);
  routes_.push_back(std::move(route));
}

bool Router::hasMethod(std::string_view method) const {
  for (const auto& known : methods_)
    if (known == method) return true;
  return false;
}

namespace {

// Matches `path` against a route's pieces. On success fills `params` (if given) and `canonical`
// (if given) with the path spelled as the pattern spells its static parts.
template <class Pieces>
bool matchPieces(const Pieces& pieces, std::string_view path, bool ignoreCase, Params* params,
                 std::string* canonical) {
  // One pass without backtracking is enough: a parameter ends at the next "/" or the end of the
  // path, and whatever follows it in a pattern begins with "/". Only static pieces can ignore
  // case; values stay as they came, so "/USERS/Bob" against "/users/:id" gives the canonical
  // "/users/Bob".
  std::size_t pos = 0;
  for (const auto& piece : pieces) {
    std::string_view rest = path.substr(pos);
    switch (piece.kind) {
      case Pieces::value_type::Static:
        if (!equalText(rest.substr(0, piece.text.size()), piece.text, ignoreCase)) return false;
        if (canonical) *canonical += piece.text;
        pos += piece.text.size();
        break;
      case Pieces::value_type::Param: {
        std::string_view value = rest.substr(0, rest.find('/'));
        if (value.empty()) return false;
        if (params) params->add(piece.text, std::string(value));
        if (canonical) *canonical += value;
        pos += value.size();
        break;
      }
      case Pieces::value_type::CatchAll:
        if (!rest.starts_with('/')) return false;
        if (params) params->add(piece.text, std::string(rest));
        if (canonical) *canonical += rest;
        pos = path.size();
        break;
    }
  }
  return pos == path.size();
}

}  // namespace

// At most one route can match, since add() refuses conflicting patterns, so the first hit is the
// answer. The returned pointer leads into routes_, and a later add() may invalidate it.
const Router::Route* Router::find(std::string_view method, std::string_view path,
                                  Params* params) const {
  for (const auto& route : routes_) {
    if (route.method != method) continue;
    // Most patterns begin with a static part: its second character (the first is '/') rules out
    // most routes before the whole match is tried.
    if (const Piece& first = route.pieces.front();
        first.kind == Piece::Static && first.text.size() > 1 &&
        (path.size() < first.text.size() || path[1] != first.text[1]))
      continue;
    // Kept apart from `params` because a match that fails late may already have added values.
    Params found;
    if (matchPieces(route.pieces, path, false, &found, nullptr)) {
      if (params) *params = std::move(found);
      return &route;
    }
  }
  return nullptr;
}

// Decided for the whole router, not per path: one HEAD route anywhere keeps HEAD requests from the
// GET routes.
std::string_view Router::routeMethod(std::string_view method) const {
  return method == "HEAD" && !hasMethod("HEAD") ? std::string_view("GET") : method;
}

// Empty when no other method takes the path, which decide() turns into 404. With GET and POST
// routes on a path, registered in that order, a DELETE yields "GET, HEAD, POST, OPTIONS".
std::string Router::allowedMethods(std::string_view method, std::string_view path) const {
  std::string allow;
  auto add = [&](std::string_view name) {
    if (name == method) return;
    if (!allow.empty()) allow += ", ";
    allow += name;
  };
  for (const auto& candidate : methods_) {
    if (candidate == "OPTIONS") continue;
    if (path == "*" || find(candidate, path, nullptr)) {
      add(candidate);
      if (candidate == "GET" && routeMethod("HEAD") == "GET") add("HEAD");
    }
  }
  if (!allow.empty()) allow += ", OPTIONS";
  return allow;
}

Router::Decision Router::decide(std::string_view method, std::string_view path,
                                std::string_view rawQuery) const {
  namespace bhttp = boost::beast::http;
  Decision decision;
  // Kept because allowedMethods() must leave out the method the client sent, not the GET that HEAD
  // may have become.
  const std::string_view requested = method;
  method = routeMethod(method);
  if (const Route* route = find(method, path, &decision.params)) {
    decision.kind = Decision::Route;
    decision.handler = &route->handler;
    decision.status = bhttp::status::ok;
    return decision;
  }

  if (hasMethod(method) && method != "CONNECT" && path != "/") {
    auto toggleSlash = [](std::string_view p) {
      return p.size() > 1 && p.ends_with('/') ? std::string(p.substr(0, p.size() - 1))
                                              : std::string(p) + '/';
    };
    std::string target;
    if (std::string other = toggleSlash(path); find(method, other, nullptr)) {
      target = std::move(other);
    } else {
      std::string clean = core::clampedUrlPath(path);
      // The cleaned path goes before its slash variant, so a path wrong only in case keeps its
      // ending. An empty string means there is no variant.
      for (const std::string& candidate :
           {clean, clean == "/" ? std::string() : toggleSlash(clean)}) {
        if (candidate.empty()) continue;
        // find() cannot serve here, as it compares case exactly. Routes such as "/A" and "/a" may
        // coexist, and then the one registered first wins.
        for (const auto& route : routes_) {
          std::string canonical;
          if (route.method == method &&
              matchPieces(route.pieces, candidate, true, nullptr, &canonical)) {
            target = std::move(canonical);
            break;
          }
        }
        if (!target.empty()) break;
      }
    }
    if (!target.empty()) {
      decision.kind = Decision::Redirect;
      // `method` is already mapped, so HEAD gets 301 like GET unless it has routes of its own.
      // Other methods get 307, which has the client repeat the same method and body.
      decision.status =
          method == "GET" ? bhttp::status::moved_permanently : bhttp::status::temporary_redirect;
      // Cleaned once more so the Location never carries dot segments a parameter may hold.
      decision.location = core::escapePath(core::clampedUrlPath(target));
      if (!rawQuery.empty()) {
        decision.location += '?';
        decision.location += rawQuery;
      }
      return decision;
    }
  }

  decision.allow = allowedMethods(requested, path);
  if (!decision.allow.empty()) {
    // An OPTIONS request gets here only when no OPTIONS route or redirect took it.
    bool options = method == "OPTIONS";
    decision.kind = options ? Decision::Options : Decision::MethodNotAllowed;
    decision.status = options ? bhttp::status::ok : bhttp::status::method_not_allowed;
    return decision;
  }
  decision.kind = Decision::NotFound;
  decision.status = bhttp::status::not_found;
  return decision;
}

asio::awaitable<void> Router::serve(Exchange& ex) const {
  // Lives in the coroutine frame while the handler is suspended; its handler pointer needs the
  // router to outlive the request.
  Decision decision = decide(ex.methodText(), ex.path(), ex.rawQuery());
  Response& response = ex.response();
  switch (decision.kind) {
    case Decision::Route:
      ex.params() = std::move(decision.params);
      co_await (*decision.handler)(ex);
      co_return;
    case Decision::Redirect: {
      response.status = decision.status;
      response.set(bhttp::field::location, decision.location);
      std::string_view method = ex.methodText();
      // HEAD gets GET's head, its length included; the connection leaves the body out.
      if (method == "GET" || method == "HEAD") {
        response.set(bhttp::field::content_type, "text/html; charset=utf-8");
        response.setBody("<a href=\"" + core::htmlEscape(decision.location) + "\">" +
                         std::string(statusText(decision.status)) + "</a>.\n\n");
      }
      co_return;
    }
    case Decision::Options:
      response.status = decision.status;
      response.set(bhttp::field::allow, decision.allow);
      response.setBody({});
      co_return;
    case Decision::MethodNotAllowed:
      response.set(bhttp::field::allow, decision.allow);
      stock::methodNotAllowed(response);
      co_return;
    case Decision::NotFound:
      stock::notFound(response);
      co_return;
  }
}

}  // namespace vexo::http
