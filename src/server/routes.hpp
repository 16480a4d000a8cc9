#pragma once
#include <vector>

#include "access/route_table.hpp"

namespace vexo::server {

// The server's routes in their order of registration, each with its handler and what the request
// filter checks before it. The file server of "/shared" is bound to the shared directory as the
// settings name it when this is called.
std::vector<access::Route> routeTable();

// WebDAV under "/dav/": the same entries as "/shared", for file managers, with HTTP Basic
// sign-in. Served after the rows of routeTable().
std::vector<access::Route> davRoutes();

// Resumable uploads under "/resumable/", with HTTP Basic sign-in; their handlers judge the masks.
std::vector<access::Route> resumableRoutes();

// All of them, in order: what the server serves.
std::vector<access::Route> allRoutes();

}  // namespace vexo::server
