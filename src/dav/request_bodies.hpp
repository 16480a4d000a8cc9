#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dav/xml_tree.hpp"

// What WebDAV clients ask for in their request bodies and the If header: PROPFIND, PROPPATCH and
// LOCK bodies, read from the XML tree; the If header, read by its grammar. A body or header that
// does not follow its grammar is refused whole (400), never half understood.
namespace vexo::dav {

inline constexpr std::string_view kDavNs = "DAV:";

struct PropertyName {
  std::string ns;
  std::string name;
  bool operator==(const PropertyName&) const = default;
  auto operator<=>(const PropertyName&) const = default;
};

struct PropfindRequest {
  enum Kind { AllProp, PropName, Prop } kind = AllProp;
  std::vector<PropertyName> props;  // Prop: the names asked for; AllProp: "include" names
};

// An empty body asks for all properties.
std::expected<PropfindRequest, XmlError> parsePropfind(std::string_view body);

struct PropertyChange {
  bool remove = false;
  PropertyName name;
  std::string value;  // set: the value as standalone XML (innerXml)
};

// The changes in document order; at least one.
std::expected<std::vector<PropertyChange>, XmlError> parseProppatch(std::string_view body);

struct LockRequest {
  bool shared = false;
  std::string owner;  // the owner element's content as standalone XML; "" when absent
};

// A lockinfo body; nullopt-like refresh is told by the caller from an empty body.
std::expected<LockRequest, XmlError> parseLockinfo(std::string_view body);

struct IfCondition {
  bool negated = false;
  bool etag = false;  // an entity tag in "[...]", else a state token in "<...>"
  std::string value;  // the token's URI, or the entity tag as written (quotes kept)
};

struct IfList {
  std::string resource;  // the tag's URI; "" for a list that applies to the request's target
  std::vector<IfCondition> conditions;
};

// Lists in one If header, at most.
inline constexpr std::size_t kMaxIfLists = 256;

// The lists of an If header, or nullopt when it does not parse (or mixes tagged and untagged
// lists, or holds more than kMaxIfLists lists).
std::optional<std::vector<IfList>> parseIfHeader(std::string_view header);

}  // namespace vexo::dav
