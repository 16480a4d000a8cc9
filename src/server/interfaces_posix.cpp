/*
 * Walks the linked list getifaddrs builds, skipping entries without an address. Addresses are
 * valid only during the visit; on failure nothing is visited.
 */
#include <ifaddrs.h>

#include "server/interfaces.hpp"

namespace vexo::server {

void forEachInterfaceAddress(const std::function<void(const sockaddr*)>& visit) {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next)
    if (entry->ifa_addr != nullptr) visit(entry->ifa_addr);
  ::freeifaddrs(interfaces);
}

}  // namespace vexo::server
