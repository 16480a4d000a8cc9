#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/limits.hpp"
#include "http/exchange.hpp"

namespace vexo::http {

// Opens an IPv4 listener on all local addresses. Ports above 65535 fail like ports in use.
std::expected<boost::asio::ip::tcp::acceptor, error_code> listenTcp4(boost::asio::io_context& io,
                                                                     std::uint64_t port);

// The HTTP/1.1 server: one coroutine per connection, requests answered in order, each wait on
// the peer bounded by the limits. Each worker context, run by one thread, accepts connections and
// serves them itself, so that a connection's work never hops between threads. When descriptors
// run short, the connection that has waited longest for its peer is closed to admit a new one.
class HttpServer {
 public:
  HttpServer(std::vector<boost::asio::io_context*> workers, Handler handler, ServerLimits limits);
  ~HttpServer();
  // Serves on the listener until accepting fails for good; returns that failure, or nothing
  // after shutdown().
  boost::asio::awaitable<error_code> serve(boost::asio::ip::tcp::acceptor acceptor);
  // Stops accepting and ends the connections that wait for a request; the others close after the
  // answer under way. Those still open after `grace` are cut off. Completes, on the caller's
  // executor, once no connection is left. The workers must keep running meanwhile.
  boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::duration grace);

  struct State;  // shared with the connections

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexo::http
