#include "access/route_table.hpp"

#include <algorithm>

#include "core/request_path.hpp"
#include "core/url_text.hpp"
#include "http/form_reader.hpp"

namespace vexo::access {

namespace {

std::string filterPrefix(std::string_view pattern) {
  std::size_t wildcard = pattern.find_first_of(":*");
  std::string_view prefix = pattern.substr(0, wildcard);
  if (prefix.size() > 1 && prefix.ends_with('/')) prefix.remove_suffix(1);
  return std::string(prefix);
}

}  // namespace

RouteTable::RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {
  for (const auto& route : routes_) {
    router_.add(route.method, route.pattern, route.handler);
    prefixes_.push_back(filterPrefix(route.pattern));
  }
}

bool RouteTable::takes(std::size_t row, std::string_view path) const {
  const std::string& prefix = prefixes_[row];
  return prefix == "/" ? path == "/" : path.starts_with(prefix);
}

bool RouteTable::isFree(std::string_view path) const {
  for (std::size_t row = 0; row < routes_.size(); ++row)
    if (routes_[row].check == Check::Free && takes(row, path)) return true;
  return false;
}

const Route* RouteTable::ruleFor(std::string_view method, std::string_view path) const {
  if (method == "HEAD") method = "GET";  // HEAD is answered wherever GET is, and judged alike
  for (std::size_t row = 0; row < routes_.size(); ++row)
    if (routes_[row].method == method && takes(row, path)) return &routes_[row];
  return nullptr;
}

std::string RouteTable::pathValue(const Route& rule, std::string_view urlPath,
                                  const http::Form* form) {
  switch (rule.path.from) {
    case PathValue::From::Root:
      return "/";
    case PathValue::From::UrlPath: {
      std::size_t prefix = filterPrefix(rule.pattern).size();
      return "/" + std::string(urlPath.substr(std::min(prefix, urlPath.size())));
    }
    case PathValue::From::FormField: {
      std::string value = form ? form->value(rule.path.field) : std::string();
      return rule.path.decodedOnce ? core::decodeOnce(value) : value;
    }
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
    rest = slash == std::string_view::npos || rest[slash] != '/' ? std::string_view("/")
                                                                 : rest.substr(slash);
    if (out.authority.empty()) return std::nullopt;
  }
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
  std::string prefix = filterPrefix(rule.pattern);
  const std::string& path = destination->path;
  if (!path.starts_with(prefix) || (path.size() > prefix.size() && path[prefix.size()] != '/'))
    return std::nullopt;
  return "/" + path.substr(prefix.size());
}

}  // namespace vexo::access
