#pragma once
#include <functional>

#include "core/socket_headers.hpp"

namespace vexo::server {

// Shows `visit` each address of the machine's network interfaces, loopback included, in the order
// the system lists interfaces and their addresses: every interface's on Linux (getifaddrs), the
// unicast addresses of the adapters that are up on Windows (GetAdaptersAddresses).
// interfaces_posix.cpp, interfaces_windows.cpp.
void forEachInterfaceAddress(const std::function<void(const sockaddr*)>& visit);

}  // namespace vexo::server
