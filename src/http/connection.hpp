#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "http/exchange.hpp"
#include "http/memory_budget.hpp"
#include "http/peer_waits.hpp"
#include "http/peer_watch.hpp"
#include "http/server_state.hpp"
#include "http/stock_answers.hpp"
#include "http/wire_writer.hpp"

// The request cycle of one connection: read a head, run the handler, answer, and keep the
// connection alive for the next request while the peer and the limits allow.
namespace vexo::http {

class Connection final : public Transport, public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // `peer` is the address the socket was accepted from.
  Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
             std::shared_ptr<const HttpServer::State> state, WorkerSlot& worker);

  // Serves requests until the peer closes, a limit ends the connection or an answer says close.
  asio::awaitable<void> run();

  // The deadlines on the waits for the peer, which the sweep and eviction act on.
  PeerWaits& peer() { return waits_; }
  const PeerWaits& peer() const { return waits_; }

  // When the server stops: a connection waiting for a request that has not begun ends now; the
  // others end after their answer, or when cut off.
  void stopIfIdle() {
    if (awaitingRequest_) waits_.expire();
    endWatch();
  }
  // Shut down, not closed: the descriptor stays ours until run() ends, so no step still holding
  // its number can reach another file.
  void cutOff() {
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    waits_.expire();
    endWatch();
  }

  // Transport
  asio::awaitable<std::expected<std::size_t, error_code>> readBody(std::span<char> into) override;
  asio::awaitable<error_code> beginStream(Response& response) override;
  asio::awaitable<error_code> writeStream(std::span<const char> piece) override;
  asio::awaitable<error_code> endStream() override;
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  std::shared_ptr<PeerWatch> watchPeer(std::function<void()> onLeave) override;
  bool peerGone() override { return waits_.timedOut() || peerHasLeft(socket_); }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  enum class Skip { Done, TooLarge, Malformed, Failed };

  asio::awaitable<bool> serveOne();
  asio::awaitable<bool> receiveRequest();
  asio::awaitable<error_code> readHead();
  asio::awaitable<bool> answer(Exchange& exchange);
  asio::awaitable<void> answerAndClose(stock::Answer refusal);
  asio::awaitable<void> answerAndClose(Response& response);
  asio::awaitable<Skip> skipUnreadBody();
  asio::awaitable<void> lingeringClose();
  Framing framing() const { return {keepAlive_, http10_}; }
  // A handler waiting before its body learns that the connection is to end.
  void endWatch() {
    if (auto watch = watch_.lock()) watch->fire();
  }
  Clock::time_point progressDeadline() const {
    return Clock::now() + state_->limits.progressTimeout;
  }

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const HttpServer::State> state_;
  WorkerSlot& worker_;
  std::list<Connection*>::iterator place_;  // in worker_.connections
  const Clock::time_point accepted_;
  PeerWaits waits_;
  WireWriter writer_;
  MemoryLease headLease_;  // what the unfinished head holds beyond kHeadFreeBytes
  MemoryLease bodyLease_;  // the room for large body reads
  std::string remote_;     // "address:port" of the peer
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<Exchange> exchange_;  // the request being served
  std::weak_ptr<PeerWatch> watch_;    // the handler's, while it waits before its body
  std::uint64_t answered_ = 0;        // requests answered on this connection

  // State of the current request.
  bool headRequest_ = false;
  bool http10_ = false;
  bool keepAlive_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool awaitingRequest_ = false;  // waiting for a request of which nothing has arrived
  error_code bodyError_;
};

}  // namespace vexo::http
