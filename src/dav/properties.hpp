#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "dav/dav_tree.hpp"
#include "dav/dead_properties.hpp"
#include "dav/lock_store.hpp"
#include "dav/request_bodies.hpp"

// The XML that WebDAV answers are made of: the properties of one resource as a <D:response> of
// a multistatus, lock discovery, and error bodies.
namespace vexo::dav {

inline constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
inline constexpr std::string_view kMultistatusOpen = "<D:multistatus xmlns:D=\"DAV:\">";
inline constexpr std::string_view kMultistatusClose = "</D:multistatus>\n";

// What a PROPFIND reports of one resource.
struct ResourceView {
  std::string href;  // escaped, "/" at the end for a collection
  std::string name;  // the last segment ("" for the share's root)
  EntryInfo info;
  PropertyValues dead;
  std::vector<ActiveLock> locks;  // those whose scope takes it
};

// A PROPFIND's question resolved once for all the resources it reports.
struct PropfindPlan {
  explicit PropfindPlan(const PropfindRequest& asked);
  const PropfindRequest* request;  // outlives the plan
  std::vector<int> live;           // per name asked for: which live property, or -1
};

// Appends the <D:response> for `resource` as `request` asks.
void appendResponse(std::string& out, const ResourceView& resource, const PropfindRequest& request);
void appendResponse(std::string& out, const ResourceView& resource, const PropfindPlan& plan);

// <D:lockdiscovery> holding `locks`.
std::string lockDiscovery(const std::vector<ActiveLock>& locks);

// A whole error body: <D:error> holding the empty element `condition` of the DAV: namespace.
std::string errorBody(std::string_view condition);

// "Sun, 06 Nov 1994 08:49:37 GMT" and "1994-11-06T08:49:37Z".
std::string rfc1123(const struct timespec& moment);
void appendRfc1123(std::string& out, const struct timespec& moment);
std::string iso8601(const struct timespec& moment);

// The status line text of a propstat ("HTTP/1.1 200 OK").
std::string statusLine(unsigned code);

// The names of the live properties this server keeps.
bool isLiveProperty(const PropertyName& name);

}  // namespace vexo::dav
