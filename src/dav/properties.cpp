/*
 * Writes the XML for a resource directly onto the caller's string. A PropfindPlan turns the names
 * asked for into live property indexes once, and appendResponse uses it for each resource: live
 * values come from the file data and locks in the ResourceView, other values from its dead
 * properties, and names found in neither go into a 404 propstat. The fragments use the D: prefix
 * without declaring it, so an enclosing element such as kMultistatusOpen must do so.
 */
#include "dav/properties.hpp"

#include <array>
#include <charconv>
#include <ctime>
#include <iterator>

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

// The order must match kLiveNames: liveIndex returns a position in that array and appendLive
// switches on it as a Live value. "getetag", for example, is at position 4, which is Etag.
enum Live : int {
  CreationDate,
  DisplayName,
  ContentLength,
  ContentType,
  Etag,
  LastModified,
  LockDiscovery,
  ResourceType,
  SupportedLock,
};

// Each live property's element texts, made once: a collection's members write them by the
// thousand.
struct LiveTags {
  std::string open;   // "<D:name>"
  std::string close;  // "</D:name>"
  std::string empty;  // "<D:name/>"
};
// Indexed like kLiveNames, so one live index finds both the name and its tags.
const std::array<LiveTags, std::size(kLiveNames)> kLiveTags = [] {
  std::array<LiveTags, std::size(kLiveNames)> tags;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const std::string name(kLiveNames[i]);
    tags[i] = {"<D:" + name + ">", "</D:" + name + ">", "<D:" + name + "/>"};
  }
  return tags;
}();

// Gives -1 for a name outside the DAV: namespace as well as for an unknown one, so a client's own
// "getetag" in another namespace is treated as a dead property.
int liveIndex(const PropertyName& name) {
  if (name.ns != kDavNs) return -1;
  for (std::size_t i = 0; i < std::size(kLiveNames); ++i)
    if (name.name == kLiveNames[i]) return static_cast<int>(i);
  return -1;
}

// Appends the live property `live` of the resource as an element, with its value unless
// `valueToo` is false; false when the resource has none of that name (a collection has no length
// nor content type), leaving `out` as it was.
bool appendLive(std::string& out, const ResourceView& r, int live, bool valueToo) {
  const EntryInfo& info = r.info;
  // Decided before anything is written, which is what keeps `out` unchanged on false.
  if (info.isDir && (live == ContentLength || live == ContentType)) return false;
  const LiveTags& tags = kLiveTags[live];
  // A file's resource type, asked of every member, is known empty.
  if (!valueToo || (live == ResourceType && !info.isDir)) {
    out += tags.empty;
    return true;
  }
  const std::size_t openAt = out.size();
  out += tags.open;
  const std::size_t valueAt = out.size();
  switch (live) {
    case ResourceType:
      out += "<D:collection/>";
      break;
    case ContentLength: {
      // A 64-bit size has at most 20 decimal digits, so to_chars cannot run out of room. It writes
      // no terminator; the returned pointer marks the end.
      char digits[24];
      out.append(digits, std::to_chars(digits, digits + sizeof digits, info.size).ptr);
      break;
    }
    case LastModified:
      appendRfc1123(out, info.modified);
      break;
    case CreationDate:
      out += iso8601(info.created);
      break;
    case Etag:
      // Quotes, hexadecimal digits, '-' and '.': nothing that element text has to escape.
      appendEntityTag(out, info);
      break;
    case ContentType: {
      std::string_view type = http::mimeTypeByExtension(http::extensionOf(r.name));
      appendXmlEscaped(out, type.empty() ? "application/octet-stream" : type);
      break;
    }
    case DisplayName:
      // The share's root has an empty name, which ends up as the empty element below.
      appendXmlEscaped(out, r.name);
      break;
    case SupportedLock:
      out += kSupportedLock;
      break;
    case LockDiscovery: {
      std::string discovery = lockDiscovery(r.locks);
      // Only the content: the element itself is written here.
      constexpr std::size_t open = std::string_view("<D:lockdiscovery>").size();
      constexpr std::size_t close = std::string_view("</D:lockdiscovery>").size();
      // Skips the opening tag and drops both tags from the length, leaving what lies between them;
      // without locks that is nothing.
      out.append(discovery, open, discovery.size() - open - close);
      break;
    }
  }
  // A value that turned out empty takes back the opening tag and uses the short form, so a
  // resource without locks gets <D:lockdiscovery/>.
  if (out.size() == valueAt) {
    out.resize(openAt);
    out += tags.empty;
  } else {
    out += tags.close;
  }
  return true;
}

// Leaves the tag unfinished, so that the caller can end it with "/>" or ">". A name outside DAV:
// declares its namespace as the default on the element itself, which spares inventing a prefix.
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
  // Not escaped: a dead property's value is stored as XML, and escaping would turn its markup into
  // text.
  out += value;
  out += name.ns == kDavNs ? "</D:" : "</";
  out += name.name;
  out += '>';
}

// `props` is finished markup, the empty elements that appendResponse collected.
void appendMissing(std::string& out, std::string_view props) {
  out += "<D:propstat><D:prop>";
  out += props;
  out += "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
}

}  // namespace

bool isLiveProperty(const PropertyName& name) {
  return liveIndex(name) >= 0;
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
      // A code without a case still gets a well-formed line: 500 gives "HTTP/1.1 500 Error".
      return "HTTP/1.1 " + std::to_string(code) + " Error";
  }
}

std::string rfc1123(const struct timespec& moment) {
  std::string text;
  appendRfc1123(text, moment);
  return text;
}

void appendRfc1123(std::string& out, const struct timespec& moment) {
  // The members of a collection often share their times: the last text is kept.
  thread_local std::time_t lastSecond = 0;
  thread_local std::string lastText;
  // The empty check covers a thread's first call: without it, a time of second 0 would match the
  // initial lastSecond and append nothing. Nanoseconds are ignored because the text stops at
  // seconds.
  if (lastText.empty() || moment.tv_sec != lastSecond) {
    lastText = http::formatHttpDate(std::chrono::sys_seconds(std::chrono::seconds(moment.tv_sec)));
    lastSecond = moment.tv_sec;
  }
  out += lastText;
}

std::string iso8601(const struct timespec& moment) {
  std::tm utc{};
  core::utcParts(moment.tv_sec, utc);
  // A four-digit year makes 20 characters and a terminator, well within the buffer.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

PropfindPlan::PropfindPlan(const PropfindRequest& asked) : request(&asked) {
  live.reserve(asked.props.size());
  // One entry per name, in the same order and with -1 kept, so that live[i] belongs to props[i].
  for (const auto& name : asked.props) live.push_back(liveIndex(name));
}

void appendResponse(std::string& out, const ResourceView& resource,
                    const PropfindRequest& request) {
  // The plan lasts for this call alone. A caller with many resources should build one plan and use
  // the other overload, which saves looking the names up again each time.
  appendResponse(out, resource, PropfindPlan(request));
}

void appendResponse(std::string& out, const ResourceView& resource, const PropfindPlan& plan) {
  const PropfindRequest& request = *plan.request;
  out += "<D:response><D:href>";
  appendXmlEscaped(out, resource.href);
  out += "</D:href>";
  // The found properties are written in place, the missing ones kept aside for the second
  // propstat; kept between calls, as a collection's members are written on one thread.
  thread_local std::string missing;
  // Clearing drops the previous resource's names but normally keeps the memory for the next one.
  missing.clear();
  constexpr std::string_view kFoundOpen = "<D:propstat><D:prop>";
  out += kFoundOpen;
  const std::size_t foundAt = out.size();
  if (request.kind == PropfindRequest::Prop) {
    for (std::size_t i = 0; i < request.props.size(); ++i) {
      const PropertyName& name = request.props[i];
      // A live name can still yield nothing, as the length of a collection does. It then goes
      // through the dead properties and, if absent there too, is reported missing.
      if (plan.live[i] >= 0 && appendLive(out, resource, plan.live[i], true)) continue;
      if (auto dead = resource.dead.find(name); dead != resource.dead.end()) {
        appendProperty(out, name, dead->second);
      } else {
        appendProperty(missing, name, "");
      }
    }
  } else {
    // For PropName the same two loops run, but each property is written as an empty element.
    const bool valuesToo = request.kind != PropfindRequest::PropName;
    for (std::size_t live = 0; live < std::size(kLiveNames); ++live)
      appendLive(out, resource, static_cast<int>(live), valuesToo);
    for (const auto& [name, stored] : resource.dead)
      appendProperty(out, name, valuesToo ? std::string_view(stored) : std::string_view());
  }
  // Nothing was found, so the opening already written is taken back. A request for unknown names
  // alone thus gets just the 404 propstat, not an empty 200 one before it.
  if (out.size() == foundAt) {
    out.erase(foundAt - kFoundOpen.size());
  } else {
    out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  }
  if (!missing.empty()) appendMissing(out, missing);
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
    // The owner goes out unescaped because it is stored as XML, while the token and the URL below
    // are plain text and need escaping.
    if (!l.owner.empty()) out += "<D:owner>" + l.owner + "</D:owner>";
    // Rounded up, so 0.4 seconds left reads as Second-1 rather than as expired. The list is a copy
    // taken earlier, so a lock may have run out since; it then shows 0.
    auto left = std::chrono::ceil<std::chrono::seconds>(l.expires - now).count();
    out += "<D:timeout>Second-" + std::to_string(left < 0 ? 0 : left) + "</D:timeout>";
    out += "<D:locktoken><D:href>" + xmlEscape(l.token) + "</D:href></D:locktoken>";
    out += "<D:lockroot><D:href>" + xmlEscape(l.rootHref) + "</D:href></D:lockroot>";
    out += "</D:activelock>";
  }
  out += "</D:lockdiscovery>";
  return out;
}

// `condition` is inserted as it is and must be a plain element name.
std::string errorBody(std::string_view condition) {
  std::string out(kXmlHead);
  out += "<D:error xmlns:D=\"DAV:\"><D:";
  out += condition;
  out += "/></D:error>\n";
  return out;
}

}  // namespace vexo::dav
