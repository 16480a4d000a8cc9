/*
 * Turns request bodies and the If header into plain structures. The three body parsers share one
 * path: parseXml builds a tree, the root's name is checked, and the children are read by namespace
 * and name, with parse errors passed on and a wrong structure reported as Malformed. The If header
 * has no XML, so parseIfHeader reads it with one cursor from left to right and gives up at the
 * first thing that does not fit.
 */
#include "dav/request_bodies.hpp"

#include <cctype>

namespace vexo::dav {

namespace {

std::unexpected<XmlError> malformed() {
  return std::unexpected(XmlError::Malformed);
}

bool isBlank(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// Order and duplicates are kept; whatever the elements contain is ignored.
std::vector<PropertyName> namesIn(const XmlElement& prop) {
  std::vector<PropertyName> names;
  for (const auto& c : prop.children) names.push_back({c.ns, c.name});
  return names;
}

}  // namespace

std::expected<PropfindRequest, XmlError> parsePropfind(std::string_view body) {
  PropfindRequest request;
  // The default request is AllProp without names. This has to come before parseXml, as a blank
  // body has no root element to find.
  if (isBlank(body)) return request;
  auto root = parseXml(body);
  if (!root) return std::unexpected(root.error());
  if (!root->is(kDavNs, "propfind")) return malformed();
  // Exactly one of the three forms; elements of other namespaces are extensions, ignored.
  int forms = 0;
  for (const auto& c : root->children) {
    if (c.ns != kDavNs) continue;
    if (c.name == "allprop") {
      request.kind = PropfindRequest::AllProp;
      ++forms;
    } else if (c.name == "propname") {
      request.kind = PropfindRequest::PropName;
      ++forms;
    } else if (c.name == "prop") {
      request.kind = PropfindRequest::Prop;
      request.props = namesIn(c);
      ++forms;
    }
  }
  // Counting catches what `kind` alone would hide, since a later form overwrites an earlier one:
  // "prop" beside "allprop" counts 2, an empty propfind 0, and both are refused.
  if (forms != 1) return malformed();
  // Read after the loop, so "include" may stand before or after "allprop".
  if (request.kind == PropfindRequest::AllProp)
    if (const XmlElement* include = root->child(kDavNs, "include"))
      request.props = namesIn(*include);
  return request;
}

std::expected<std::vector<PropertyChange>, XmlError> parseProppatch(std::string_view body) {
  auto root = parseXml(body);
  if (!root) return std::unexpected(root.error());
  if (!root->is(kDavNs, "propertyupdate")) return malformed();
  std::vector<PropertyChange> changes;
  for (const auto& op : root->children) {
    bool remove = op.is(kDavNs, "remove");
    if (!remove && !op.is(kDavNs, "set")) continue;
    const XmlElement* prop = op.child(kDavNs, "prop");
    if (!prop) return malformed();
    // Sets and removes stay in one sequence, because DeadProperties::apply lets a later change
    // win: setting a name and then removing it leaves it absent.
    for (const auto& p : prop->children)
      changes.push_back({remove, {p.ns, p.name}, remove ? std::string() : innerXml(p)});
  }
  // Also reached when each "prop" was empty, since then there is nothing to change.
  if (changes.empty()) return malformed();
  return changes;
}

std::expected<LockRequest, XmlError> parseLockinfo(std::string_view body) {
  auto root = parseXml(body);
  if (!root) return std::unexpected(root.error());
  if (!root->is(kDavNs, "lockinfo")) return malformed();
  const XmlElement* scope = root->child(kDavNs, "lockscope");
  const XmlElement* type = root->child(kDavNs, "locktype");
  // Both elements are required, and write is the one lock type accepted.
  if (!scope || !type || !type->child(kDavNs, "write")) return malformed();
  LockRequest request;
  if (scope->child(kDavNs, "shared")) {
    request.shared = true;
  } else if (!scope->child(kDavNs, "exclusive")) {
    return malformed();
  }
  if (const XmlElement* owner = root->child(kDavNs, "owner")) request.owner = innerXml(*owner);
  return request;
}

// As an example, (<urn:x> ["e1"]) (Not <urn:y>) gives two lists with an empty resource: the first
// holds a token and an entity tag, the second one negated token.
std::optional<std::vector<IfList>> parseIfHeader(std::string_view h) {
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
  };
  // The text up to `close`, which must come before the end; none of it may be `close`.
  auto until = [&](char close) -> std::optional<std::string> {
    std::size_t end = h.find(close, i);
    if (end == std::string_view::npos) return std::nullopt;
    std::string out(h.substr(i, end - i));
    // The cursor moves past `close`, so the caller goes on with what follows it.
    i = end + 1;
    return out;
  };
  std::vector<IfList> lists;
  // Unset until the first tag or list decides which kind the header is; from then on an untagged
  // header may not gain a tag.
  std::optional<bool> tagged;
  std::string resource;
  skipBlanks();
  if (i == h.size()) return std::nullopt;
  while (i < h.size()) {
    if (h[i] == '<') {
      if (tagged == false) return std::nullopt;
      tagged = true;
      ++i;
      auto uri = until('>');
      if (!uri || uri->empty()) return std::nullopt;
      // Kept for each list up to the next tag: in </a> (<urn:x>) (<urn:y>) both lists get "/a".
      resource = std::move(*uri);
      skipBlanks();
      if (i >= h.size() || h[i] != '(') return std::nullopt;  // a tag is followed by a list
      continue;
    }
    if (h[i] != '(') return std::nullopt;
    // Tests whether a kind has been decided, not whether it is true, so a list after a tag leaves
    // the header tagged.
    if (!tagged) tagged = false;
    if (lists.size() >= kMaxIfLists) return std::nullopt;
    ++i;
    IfList list;
    list.resource = resource;
    for (;;) {
      skipBlanks();
      if (i >= h.size()) return std::nullopt;
      if (h[i] == ')') {
        ++i;
        break;
      }
      IfCondition condition;
      // Near the end of the header substr returns fewer characters, which match none of the
      // spellings.
      if (h.substr(i, 3) == "Not" || h.substr(i, 3) == "not" || h.substr(i, 3) == "NOT") {
        condition.negated = true;
        i += 3;
        skipBlanks();
        if (i >= h.size()) return std::nullopt;
      }
      if (h[i] == '<') {
        ++i;
        auto token = until('>');
        if (!token || token->empty()) return std::nullopt;
        condition.value = std::move(*token);
      } else if (h[i] == '[') {
        ++i;
        auto tag = until(']');
        if (!tag || tag->empty()) return std::nullopt;
        condition.etag = true;
        // The quotes stay in the value, as entityTag also produces them: ["e1"] is stored as "e1"
        // with its quotes.
        condition.value = std::move(*tag);
      } else {
        return std::nullopt;
      }
      list.conditions.push_back(std::move(condition));
    }
    // An empty list "()" states no condition and is refused.
    if (list.conditions.empty()) return std::nullopt;
    lists.push_back(std::move(list));
    skipBlanks();
  }
  return lists;
}

}  // namespace vexo::dav
