#include "http/peer_waits.hpp"

#include <winsock2.h>
// winsock2.h first: mstcpip.h needs its types.
#include <mstcpip.h>

namespace vexo::http {

// Windows tells no socket's unacknowledged queue, but SIO_TCP_INFO (Windows 10 1703 and later)
// counts the bytes sent and those of them still unacknowledged. What the peer has taken is their
// difference, less the retransmitted bytes (whether or not the total counts them, a retransmission
// then never looks like progress); the bytes not yet taken are counted down from a fixed origin,
// which is all the comparison of two readings needs. Unknown (-1) where the call is missing (older
// Windows, Wine): a write then waits for room with its deadline alone.
std::int64_t PeerWaits::untakenBytes() const {
  TCP_INFO_v0 info{};
  DWORD version = 0;
  DWORD got = 0;
  if (::WSAIoctl(socket_.native_handle(), SIO_TCP_INFO, &version, sizeof version, &info,
                 sizeof info, &got, nullptr, nullptr) != 0 ||
      got < sizeof info)
    return -1;
  const auto taken = static_cast<std::int64_t>(info.BytesOut) -
                     static_cast<std::int64_t>(info.BytesRetrans) -
                     static_cast<std::int64_t>(info.BytesInFlight);
  constexpr std::int64_t kOrigin = std::int64_t{1} << 62;
  return kOrigin - taken;
}

}  // namespace vexo::http
