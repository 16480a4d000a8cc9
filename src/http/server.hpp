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

#include "http/exchange.hpp"
#include "http/limits.hpp"

namespace vexo::http {

// Limits of the HTTP core, each with its reason.
inline constexpr std::size_t kMaxHeadBytes = 1 << 20;  // same as common servers
inline constexpr std::uint64_t kDrainLimit =
    256 * 1024;  // unread bodies up to this are skipped, keep-alive
inline constexpr std::uint64_t kInlineFileLimit =
    64 * 1024;  // smaller slices go out with the head in one write
// What a chunked body may make us hold while waiting for a line end: a chunk's size line with its
// extensions, or the last chunk with the trailer section. Senders write a few bytes there.
inline constexpr std::size_t kMaxChunkFramingBytes = 8 * 1024;
// A connection holds this much of an unfinished head on its own; more comes from headMemory().
inline constexpr std::size_t kHeadFreeBytes = 16 * 1024;  // ordinary heads are far smaller

// Opens an IPv4 listener on all local addresses: one socket for each context, bound to the port
// together (SO_REUSEPORT), so that the kernel gives each new connection to one of them and wakes
// that context alone. Fails as a port in use does when any other socket holds the port, ours
// included: a second server on the port never shares its connections. Ports above 65535 fail
// like ports in use.
std::expected<std::vector<boost::asio::ip::tcp::acceptor>, error_code> listenTcp4(
    std::span<boost::asio::io_context* const> contexts, std::uint64_t port);

// The HTTP/1.1 server: one coroutine per connection, requests answered in order, each wait on
// the peer bounded by the limits. Each worker context, run by one thread, accepts connections and
// serves them itself, so that a connection's work never hops between threads. When descriptors
// run short, the connection that has waited longest for its peer is closed to admit a new one.
class HttpServer {
 public:
  HttpServer(std::vector<boost::asio::io_context*> workers, Handler handler,
             ServerLimits limits = processLimits());
  ~HttpServer();
  // Serves on the listener, whose sockets belong to the workers in order (listenTcp4 on the same
  // contexts), until accepting fails for good; returns that failure, or nothing after shutdown().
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
