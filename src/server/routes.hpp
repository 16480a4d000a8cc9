#pragma once
#include <vector>

#include "access/route_table.hpp"

namespace vexo::server {

// The server's routes in their order of registration, each with its handler and what the request
// filter checks before it. The file server of "/shared" is bound to the shared directory as the
// settings name it when this is called.
std::vector<access::Route> routeTable();

}  // namespace vexo::server
