#include "dav/properties.hpp"

#include <ctime>

#include "core/calendar.hpp"
#include "dav/xml_tree.hpp"
#include "http/http_date.hpp"
#include "http/mime_types.hpp"

namespace vexo::dav {

namespace {

constexpr std::string_view kLiveNames[] = {
    "creationdate",    "displayname",   "getcontentlength", "getcontenttype", "getetag",
    "getlastmodified", "lockdiscovery", "resourcetype",     "supportedlock",
};

constexpr std::string_view kSupportedLock =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
    "</D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
    "</D:locktype></D:lockentry>";

// The value of a live property, or false when the resource has none of that name (a collection
// has no length nor content type).
bool liveValue(const ResourceView& r, std::string_view name, std::string& value) {
  const EntryInfo& info = r.info;
  if (name == "resourcetype") {
    value = info.isDir ? "<D:collection/>" : "";
  } else if (name == "getcontentlength") {
    if (info.isDir) return false;
    value = std::to_string(info.size);
  } else if (name == "getlastmodified") {
    value = rfc1123(info.modified);
  } else if (name == "creationdate") {
    value = iso8601(info.created);
  } else if (name == "getetag") {
    value.clear();
    appendXmlEscaped(value, entityTag(info));
  } else if (name == "getcontenttype") {
    if (info.isDir) return false;
    std::string_view type = http::mimeTypeByExtension(http::extensionOf(r.name));
    value.clear();
    appendXmlEscaped(value, type.empty() ? "application/octet-stream" : type);
  } else if (name == "displayname") {
    value.clear();
    appendXmlEscaped(value, r.name);
  } else if (name == "supportedlock") {
    value = kSupportedLock;
  } else if (name == "lockdiscovery") {
    std::string discovery = lockDiscovery(r.locks);
    // Only the content: the element itself is written by the caller.
    value = discovery.substr(std::string_view("<D:lockdiscovery>").size(),
                             discovery.size() - std::string_view("<D:lockdiscovery>").size() -
                                 std::string_view("</D:lockdiscovery>").size());
  } else {
    return false;
  }
  return true;
}

void openProperty(std::string& out, const PropertyName& name) {
  if (name.ns == kDavNs) {
    out += "<D:";
    out += name.name;
  } else {
    out += '<';
    out += name.name;
    out += " xmlns=\"";
    out += xmlAttributeEscape(name.ns);
    out += '"';
  }
}

void appendProperty(std::string& out, const PropertyName& name, std::string_view value) {
  openProperty(out, name);
  if (value.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  out += value;
  out += name.ns == kDavNs ? "</D:" : "</";
  out += name.name;
  out += '>';
}

void appendPropstat(std::string& out, std::string_view props, unsigned code) {
  out += "<D:propstat><D:prop>";
  out += props;
  out += code == 200 ? "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                     : "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
}

}  // namespace

bool isLiveProperty(const PropertyName& name) {
  if (name.ns != kDavNs) return false;
  for (auto live : kLiveNames)
    if (name.name == live) return true;
  return false;
}

std::string statusLine(unsigned code) {
  switch (code) {
    case 200:
      return "HTTP/1.1 200 OK";
    case 403:
      return "HTTP/1.1 403 Forbidden";
    case 404:
      return "HTTP/1.1 404 Not Found";
    case 409:
      return "HTTP/1.1 409 Conflict";
    case 423:
      return "HTTP/1.1 423 Locked";
    case 424:
      return "HTTP/1.1 424 Failed Dependency";
    case 507:
      return "HTTP/1.1 507 Insufficient Storage";
    default:
      return "HTTP/1.1 " + std::to_string(code) + " Error";
  }
}

std::string rfc1123(const struct timespec& moment) {
  // The members of a collection often share their times: the last text is kept.
  thread_local std::time_t lastSecond = 0;
  thread_local std::string lastText;
  if (lastText.empty() || moment.tv_sec != lastSecond) {
    lastText = http::formatHttpDate(std::chrono::sys_seconds(std::chrono::seconds(moment.tv_sec)));
    lastSecond = moment.tv_sec;
  }
  return lastText;
}

std::string iso8601(const struct timespec& moment) {
  std::tm utc{};
  core::utcParts(moment.tv_sec, utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void appendResponse(std::string& out, const ResourceView& resource,
                    const PropfindRequest& request) {
  out += "<D:response><D:href>";
  appendXmlEscaped(out, resource.href);
  out += "</D:href>";
  // Kept between calls: a collection's members are written one after another on one thread.
  thread_local std::string found, missing, value;
  found.clear();
  missing.clear();
  if (request.kind == PropfindRequest::Prop) {
    for (const auto& name : request.props) {
      if (isLiveProperty(name) && liveValue(resource, name.name, value)) {
        appendProperty(found, name, value);
      } else if (auto dead = resource.dead.find(name); dead != resource.dead.end()) {
        appendProperty(found, name, dead->second);
      } else {
        appendProperty(missing, name, "");
      }
    }
  } else {
    const bool names = request.kind == PropfindRequest::PropName;
    for (auto live : kLiveNames) {
      if (!liveValue(resource, live, value)) continue;
      appendProperty(found, {std::string(kDavNs), std::string(live)}, names ? "" : value);
    }
    for (const auto& [name, stored] : resource.dead)
      appendProperty(found, name, names ? std::string_view() : std::string_view(stored));
  }
  if (!found.empty()) appendPropstat(out, found, 200);
  if (!missing.empty()) appendPropstat(out, missing, 404);
  out += "</D:response>";
}

std::string lockDiscovery(const std::vector<ActiveLock>& locks) {
  std::string out = "<D:lockdiscovery>";
  auto now = LockClock::now();
  for (const auto& l : locks) {
    out += "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
    out += l.shared ? "<D:shared/>" : "<D:exclusive/>";
    out += "</D:lockscope><D:depth>";
    out += l.infinite ? "infinity" : "0";
    out += "</D:depth>";
    if (!l.owner.empty()) out += "<D:owner>" + l.owner + "</D:owner>";
    auto left = std::chrono::ceil<std::chrono::seconds>(l.expires - now).count();
    out += "<D:timeout>Second-" + std::to_string(left < 0 ? 0 : left) + "</D:timeout>";
    out += "<D:locktoken><D:href>" + xmlEscape(l.token) + "</D:href></D:locktoken>";
    out += "<D:lockroot><D:href>" + xmlEscape(l.rootHref) + "</D:href></D:lockroot>";
    out += "</D:activelock>";
  }
  out += "</D:lockdiscovery>";
  return out;
}

std::string errorBody(std::string_view condition) {
  std::string out(kXmlHead);
  out += "<D:error xmlns:D=\"DAV:\"><D:";
  out += condition;
  out += "/></D:error>\n";
  return out;
}

}  // namespace vexo::dav
