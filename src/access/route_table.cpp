/*
 * Holds the routes in the order given and decides, from a request's method and path, which row's
 * access rule applies. Each pattern is cut down to a literal prefix when the table is built;
 * isFree() and ruleFor() later match paths against those prefixes, first row first. Construction
 * throws if that order would judge a row by a differing rule. pathValue() draws the path to be
 * judged from the URL, the form or the destination header, as the rule's value asks.
 */
#include "access/route_table.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/request_path.hpp"
#include "core/url_text.hpp"
#include "http/form_reader.hpp"

namespace vexo::access {

namespace {

std::string_view filterPrefix(std::string_view pattern) {
  std::size_t wildcard = pattern.find_first_of(":*");
  std::string_view prefix = pattern.substr(0, wildcard);
  if (prefix.size() > 1 && prefix.ends_with('/')) prefix.remove_suffix(1);
  return prefix;
}

// Compares characters, not segments, so "/doc" takes "/docs/a" too. The prefix "/" takes the path
// "/" alone; otherwise it would match every absolute path.
bool prefixTakes(std::string_view prefix, std::string_view path) {
  if (prefix.size() < 2) return prefix == "/" ? path == "/" : path.starts_with(prefix);
  return path.size() >= prefix.size() && path[1] == prefix[1] && path.starts_with(prefix);
}

// HEAD is answered wherever GET is, and judged alike.
std::string_view judgedMethod(std::string_view method) {
  return method == "HEAD" ? "GET" : method;
}

bool judgedAlike(const Route& a, const Route& b) {
  return a.check == b.check && a.paths == b.paths && a.refusal == b.refusal;
}

std::string describe(const Route& route) {
  return std::string(route.method) + " " + std::string(route.pattern);
}

}  // namespace

RouteTable::RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {
  for (std::size_t row = 0; row < routes_.size(); ++row) {
    router_.add(routes_[row].method, routes_[row].pattern, routes_[row].handler);
    // The prefix must be stored before the check, which reads prefixes_[row]. Checking against
    // earlier rows only still covers each pair once.
    prefixes_.emplace_back(filterPrefix(routes_[row].pattern));
    refuseShadowedRow(row);
  }
}

void RouteTable::refuseShadowedRow(std::size_t row) const {
  const Route& route = routes_[row];
  const std::string& prefix = prefixes_[row];
  for (std::size_t earlier = 0; earlier < row; ++earlier) {
    const Route& other = routes_[earlier];
    const std::string& otherPrefix = prefixes_[earlier];
    const bool free = route.check == Check::Free;
    // Tested in both directions and for all methods, because isFree() takes a path as free
    // whatever the method and wherever the free row stands.
    if (free != (other.check == Check::Free) &&
        (prefixTakes(otherPrefix, prefix) || prefixTakes(prefix, otherPrefix)))
      throw std::invalid_argument("route " + describe(route) + " overlaps the " +
                                  (free ? "judged" : "free") + " route " + describe(other) +
                                  ": a free prefix is free for every method");
    // ruleFor() stops at the first match, so a "/docs" row after a "/doc" row of the same method
    // would never be reached with its own check. The longer prefix placed first is accepted.
    if (judgedMethod(route.method) == judgedMethod(other.method) &&
        prefixTakes(otherPrefix, prefix) && !judgedAlike(route, other))
      throw std::invalid_argument("route " + describe(route) + " would be judged as the earlier " +
                                  describe(other) + ", whose prefix takes its own");
  }
}

bool RouteTable::takes(std::size_t row, std::string_view path) const {
  return prefixTakes(prefixes_[row], path);
}

bool RouteTable::isFree(std::string_view path) const {
  for (std::size_t row = 0; row < routes_.size(); ++row)
    if (routes_[row].check == Check::Free && takes(row, path)) return true;
  return false;
}

const Route* RouteTable::ruleFor(std::string_view method, std::string_view path) const {
  method = judgedMethod(method);
  for (std::size_t row = 0; row < routes_.size(); ++row)
    if (routes_[row].method == method && takes(row, path)) return &routes_[row];
  return nullptr;
}

std::optional<std::string> RouteTable::pathValue(const Route& rule, const PathValue& value,
                                                 std::string_view urlPath, const http::Form* form,
                                                 std::string_view destinationHeader) {
  switch (value.from) {
    case PathValue::From::Root:
      return "/";
    case PathValue::From::UrlPath: {
      std::size_t prefix = filterPrefix(rule.pattern).size();
      // The clamp matters for a path shorter than the prefix, where substr() would throw. The
      // remainder keeps its own slash: "/files/a" under "/files" gives "//a".
      return "/" + std::string(urlPath.substr(std::min(prefix, urlPath.size())));
    }
    case PathValue::From::FormField: {
      // A missing form counts as an empty field.
      std::string text = form ? form->value(value.field) : std::string();
      return value.decodedOnce ? core::decodeOnce(text) : text;
    }
    case PathValue::From::Destination:
      return destinationValue(rule, destinationHeader);
  }
  return "/";
}

std::optional<Destination> parseDestination(std::string_view header) {
  Destination out;
  std::string_view rest = header;
  if (!rest.starts_with('/')) {
    std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    rest.remove_prefix(scheme + 3);
    std::size_t slash = rest.find_first_of("/?#");
    out.authority = std::string(rest.substr(0, slash));
    // An authority with no slash right after it, such as "host" or "host?x", stands for the path
    // "/".
    rest = slash == std::string_view::npos || rest[slash] != '/' ? std::string_view("/")
                                                                 : rest.substr(slash);
    if (out.authority.empty()) return std::nullopt;
  }
  // Cut before decoding, so that an encoded "%3F" or "%23" in a name is not taken for the start of
  // a query or fragment.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto decoded = core::percentDecodePath(rest);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  out.path = std::move(*decoded);
  return out;
}

std::optional<std::string> RouteTable::destinationValue(const Route& rule,
                                                        std::string_view header) {
  auto destination = parseDestination(header);
  if (!destination) return std::nullopt;
  std::string_view prefix = filterPrefix(rule.pattern);
  const std::string& path = destination->path;
  // Unlike in prefixTakes(), the prefix must end at a segment here: "/files" and "/files/a" pass,
  // "/files2" does not.
  if (!path.starts_with(prefix) || (path.size() > prefix.size() && path[prefix.size()] != '/'))
    return std::nullopt;
  return "/" + path.substr(prefix.size());
}

}  // namespace vexo::access
