#pragma once
// A connection as handlers see it, without a socket: the request body comes from a string in
// pieces of a chosen size (and may break off at an offset, as a lost connection does), a streamed
// answer is recorded, and the executor belongs to an io_context the transport owns, so a test can
// run the handler to its end on its own thread.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "http/exchange.hpp"

namespace vexo::testing {

class FakeTransport final : public http::Transport {
 public:
  struct Body {
    std::string bytes;
    // The most one read hands over, so that readers see the body cut at awkward places.
    std::size_t piece = std::numeric_limits<std::size_t>::max();
    // Reads from this offset on fail as if the peer had reset the connection.
    std::optional<std::size_t> failAt = {};
  };

  FakeTransport() = default;
  explicit FakeTransport(Body body) : body_(std::move(body)) {}

  boost::asio::awaitable<std::expected<std::size_t, http::error_code>> readBody(
      std::span<char> into) override {
    if (body_.failAt && consumed_ >= *body_.failAt)
      co_return std::unexpected(http::error_code(boost::asio::error::connection_reset));
    std::size_t n = std::min({into.size(), body_.piece, body_.bytes.size() - consumed_});
    if (body_.failAt) n = std::min(n, *body_.failAt - consumed_);
    body_.bytes.copy(into.data(), n, consumed_);
    consumed_ += n;
    co_return n;
  }
  boost::asio::awaitable<http::error_code> beginStream(http::Response&) override {
    streamBegun_ = true;
    co_return http::error_code{};
  }
  boost::asio::awaitable<http::error_code> writeStream(std::span<const char> piece) override {
    streamed_.append(piece.data(), piece.size());
    co_return http::error_code{};
  }
  boost::asio::awaitable<http::error_code> endStream() override {
    streamEnded_ = true;
    co_return http::error_code{};
  }
  boost::asio::any_io_executor executor() override { return context_.get_executor(); }

  boost::asio::io_context& context() { return context_; }
  // How many body bytes the handler has read.
  std::size_t consumed() const { return consumed_; }
  // A streamed answer: whether it was begun and ended, and the pieces it wrote, joined.
  bool streamBegun() const { return streamBegun_; }
  bool streamEnded() const { return streamEnded_; }
  const std::string& streamed() const { return streamed_; }

 private:
  boost::asio::io_context context_;
  Body body_;
  std::size_t consumed_ = 0;
  bool streamBegun_ = false;
  bool streamEnded_ = false;
  std::string streamed_;
};

}  // namespace vexo::testing
