#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/limits.hpp"
#include "http/exchange.hpp"

namespace vexo::http {

// Opens an IPv4 listener on all local addresses. On Linux, one socket for each context, bound to
// the port together (SO_REUSEPORT), so that the kernel gives each new connection to one of them
// and wakes that context alone; on Windows, one socket on the first context, bound for its
// exclusive use (SO_EXCLUSIVEADDRUSE). Fails as a port in use does when any other socket holds
// the port, ours included: a second server on the port never shares its connections. Ports above
// 65535 fail like ports in use. listener_posix.cpp, listener_windows.cpp.
std::expected<std::vector<boost::asio::ip::tcp::acceptor>, error_code> listenTcp4(
    std::span<boost::asio::io_context* const> contexts, std::uint64_t port);

// The HTTP/1.1 server: one coroutine per connection, requests answered in order, each wait on
// the peer bounded by the limits. Each worker context, run by one thread, accepts connections and
// serves them itself, so that a connection's work never hops between threads. When descriptors
// run short, the connection that has waited longest for its peer is closed to admit a new one.
class HttpServer {
 public:
  HttpServer(std::vector<boost::asio::io_context*> workers, Handler handler, ServerLimits limits);
  ~HttpServer();
  // Serves on the listener, whose sockets belong to the workers in order (listenTcp4 on the same
  // contexts; one socket accepts for all workers), until accepting fails for good; returns that failure, or nothing after shutdown().
  boost::asio::awaitable<error_code> serve(std::vector<boost::asio::ip::tcp::acceptor> acceptors);
  // Stops accepting and ends the connections that wait for a request; the others close after the
  // answer under way. Those still open after `grace` are cut off. Completes, on the caller's
  // executor, once no connection is left. The workers must keep running meanwhile.
  boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::duration grace);

  struct State;  // shared with the connections

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexo::http
