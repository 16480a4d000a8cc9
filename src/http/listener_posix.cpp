// The listener on Linux: sockets sharing the port, one per worker; the descriptor budget from
// RLIMIT_NOFILE.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>

#include "core/limits.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"

namespace vexo::http {

using tcp = asio::ip::tcp;

// The descriptor limit, less those already in use, less a reserve for the files, directories and
// temporary files that requests open, goes to connections. A quarter of the reserve may be held
// open by the threads' file caches.
DescriptorBudget descriptorBudget(std::size_t threads) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  long inUse = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++inUse;
  long total = static_cast<long>(limit.rlim_cur);
  long reserve = std::max(limits::kMinDescriptorReserve, total / limits::kDescriptorReserveShare);
  return {std::max(1L, total - inUse - reserve),
          static_cast<std::size_t>(reserve / 4) / std::max<std::size_t>(threads, 1)};
}

std::expected<std::vector<tcp::acceptor>, error_code> listenTcp4(
    std::span<asio::io_context* const> contexts, std::uint64_t port) {
  if (port > 65535 || contexts.empty())
    return std::unexpected(error_code(asio::error::invalid_argument));
  tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(port));
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  error_code ec;
  if (port != 0) {
    // Sockets that share a port must all ask to: this one does not, so it binds only where no
    // other socket holds the port, whether or not that one would share it.
    tcp::acceptor probe(*contexts.front());
    probe.open(endpoint.protocol(), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind(endpoint, ec);
    if (ec) return std::unexpected(ec);
  }
  std::vector<tcp::acceptor> acceptors;
  for (asio::io_context* context : contexts) {
    tcp::acceptor& acceptor = acceptors.emplace_back(*context);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.set_option(ReusePort(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec);
    // Port 0: the others join the port the system chose for the first.
    endpoint.port(acceptor.local_endpoint().port());
  }
  return acceptors;
}

}  // namespace vexo::http
