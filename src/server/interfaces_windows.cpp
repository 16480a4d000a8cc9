#include <winsock2.h>
// winsock2.h first: iphlpapi.h needs its types.
#include <iphlpapi.h>

#include <vector>

#include "server/interfaces.hpp"

namespace vexo::server {

void forEachInterfaceAddress(const std::function<void(const sockaddr*)>& visit) {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  // The list's size is known only by asking; adapters may come between the two calls, so a few
  // tries with the size last reported.
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    auto size = static_cast<ULONG>(buffer.size());
    result = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (result == ERROR_BUFFER_OVERFLOW) buffer.resize(size);
  }
  if (result != NO_ERROR) return;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (const auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next)
      if (unicast->Address.lpSockaddr != nullptr) visit(unicast->Address.lpSockaddr);
  }
}

}  // namespace vexo::server
