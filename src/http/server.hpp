#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "http/exchange.hpp"

namespace vexo::http {

// Limits of the HTTP core, each with its reason.
inline constexpr std::size_t kMaxHeadBytes = 1 << 20;  // same as common servers
inline constexpr std::uint64_t kDrainLimit =
    256 * 1024;  // unread bodies up to this are skipped, keep-alive
inline constexpr std::uint64_t kInlineFileLimit =
    64 * 1024;  // smaller slices go out with the head in one write

// Opens an IPv4 listener on all local addresses. Ports above 65535 fail like ports in use.
std::expected<boost::asio::ip::tcp::acceptor, error_code> listenTcp4(boost::asio::io_context& io,
                                                                     std::uint64_t port);

// The HTTP/1.1 server: one coroutine per connection, requests answered in order, no time-outs.
// Connections are dealt out in turn to the worker contexts, each run by one thread, so that a
// connection's work never hops between threads.
class HttpServer {
 public:
  HttpServer(std::vector<boost::asio::io_context*> workers, Handler handler);
  // Serves on the listener until accepting fails for good; returns that failure.
  boost::asio::awaitable<error_code> serve(boost::asio::ip::tcp::acceptor acceptor);

 private:
  std::vector<boost::asio::io_context*> workers_;
  std::size_t nextWorker_ = 0;
  std::shared_ptr<const Handler> handler_;
};

}  // namespace vexo::http
