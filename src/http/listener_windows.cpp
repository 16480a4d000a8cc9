// The listener on Windows: one socket for the exclusive use of its port, accepting for every
// worker; the descriptor budget of the C runtime's table.
#include <winsock2.h>

#include <algorithm>

#include "http/listener.hpp"
#include "http/server.hpp"

namespace vexo::http {

using tcp = asio::ip::tcp;

// Sockets are kernel handles outside the C runtime's descriptor table, and Windows sets no number
// of them per process: connections are bounded by memory alone, as under an unlimited
// RLIMIT_NOFILE on Linux, and the idle ones end with their time-outs. The files that requests open
// are C runtime descriptors, whose table holds 2048 in the system's msvcrt.dll (8192 in the
// UCRT) and cannot grow: all of it but the standard streams is the files' reserve, of which a
// quarter may be held open by the threads' file caches.
DescriptorBudget descriptorBudget(std::size_t threads) {
#ifdef _UCRT
  constexpr long kDescriptorTable = 8192;
#else
  constexpr long kDescriptorTable = 2048;
#endif
  constexpr long kStandardStreams = 3;
  DescriptorBudget budget;
  budget.cachedFilesPerThread = std::min<std::size_t>(
      OpenFileCache::kEntries, static_cast<std::size_t>((kDescriptorTable - kStandardStreams) / 4) /
                                   std::max<std::size_t>(threads, 1));
  return budget;
}

// No SO_REUSEADDR here: on Windows it would let this socket take a port another one is bound to.
// SO_EXCLUSIVEADDRUSE keeps any other socket from binding the port while it is ours, so a second
// server on the port fails to start as on Linux. Windows cannot spread one port's connections
// over several listening sockets; one accepts and hands them out.
std::expected<std::vector<tcp::acceptor>, error_code> listenTcp4(
    std::span<asio::io_context* const> contexts, std::uint64_t port) {
  if (port > 65535 || contexts.empty())
    return std::unexpected(error_code(asio::error::invalid_argument));
  tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(port));
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  error_code ec;
  std::vector<tcp::acceptor> acceptors;
  tcp::acceptor& acceptor = acceptors.emplace_back(*contexts.front());
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(ExclusiveAddressUse(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptors;
}

}  // namespace vexo::http
