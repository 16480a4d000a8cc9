#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/limits.hpp"
#include "http/error_code.hpp"
#include "http/response.hpp"
#include "http/stock_answers.hpp"

namespace vexo::http {

namespace asio = boost::asio;

class Form;       // the parsed form values of a request (form_reader.hpp)
class PeerWatch;  // notices a client that has gone (peer_watch.hpp)

// Route parameters in pattern order: ":name" gives one segment, "*name" the rest of the path.
class Params {
 public:
  void add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  // The value of the parameter, or "" when there is none.
  std::string_view get(std::string_view name) const {
    for (const auto& [key, value] : items_)
      if (key == name) return value;
    return {};
  }
  const auto& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// What the connection offers a request: its body and, for answers produced over time, a stream.
// Handlers never see the socket; tests put a fake behind this.
class Transport {
 public:
  virtual ~Transport() = default;
  // Reads request body bytes into `into`; 0 at the end of the body. The first read answers
  // "Expect: 100-continue".
  virtual asio::awaitable<std::expected<std::size_t, error_code>> readBody(
      std::span<char> into) = 0;
  // Sends the head of `response` with the body to follow in pieces: the chunked coding for
  // HTTP/1.1, a body ended by closing for HTTP/1.0.
  virtual asio::awaitable<error_code> beginStream(Response& response) = 0;
  // Sends one piece and flushes it.
  virtual asio::awaitable<error_code> writeStream(std::span<const char> piece) = 0;
  virtual asio::awaitable<error_code> endStream() = 0;
  virtual asio::any_io_executor executor() = 0;
  // For a handler that waits before it reads the body: `onLeave` runs on the executor once the
  // peer has gone, or once the server wants the connection to end (it stops), reading nothing.
  // Watching ends with the last copy of the result; null when the transport cannot watch.
  virtual std::shared_ptr<PeerWatch> watchPeer(std::function<void()> onLeave) {
    (void)onLeave;
    return nullptr;
  }
  // Whether the peer has gone or the connection was cut off, as far as can be told now without
  // reading: work for the request would be wasted.
  virtual bool peerGone() { return false; }
};

// One request and its answer, as a handler sees them.
class Exchange {
 public:
  using Head = boost::beast::http::request_header<>;

  Exchange(Head head, std::string path, std::string rawQuery, std::string remoteAddress,
           Transport& transport, ServerLimits limits)
      : head_(std::move(head)),
        path_(std::move(path)),
        rawQuery_(std::move(rawQuery)),
        remoteAddress_(std::move(remoteAddress)),
        transport_(&transport),
        limits_(limits) {}

  const Head& head() const { return head_; }
  boost::beast::http::verb method() const { return head_.method(); }
  // The method as sent, also for methods Beast does not know.
  std::string_view methodText() const { return head_.method_string(); }
  // The URL path, percent-decoded, without the query.
  const std::string& path() const { return path_; }
  // The query as sent, without "?".
  const std::string& rawQuery() const { return rawQuery_; }
  // The peer as "address:port".
  const std::string& remoteAddress() const { return remoteAddress_; }
  // The peer's address alone: the client that per-client bounds count by.
  std::string_view clientAddress() const {
    return std::string_view(remoteAddress_).substr(0, remoteAddress_.rfind(':'));
  }
  std::string_view header(std::string_view name) const {
    auto it = head_.find(name);
    return it == head_.end() ? std::string_view{} : std::string_view(it->value());
  }
  unsigned version() const { return head_.version(); }

  // The limits the server was started with.
  const ServerLimits& limits() const { return limits_; }

  Params& params() { return params_; }
  const Params& params() const { return params_; }

  // Request body, streamed.
  asio::awaitable<std::expected<std::size_t, error_code>> readBody(std::span<char> into) {
    return transport_->readBody(into);
  }

  // The answer under construction; sent when the handler returns unless a stream was begun.
  Response& response() { return response_; }

  // Streamed answers: begin (sends the head of response()), write pieces, end.
  asio::awaitable<error_code> beginStream() {
    streaming_ = true;
    return transport_->beginStream(response_);
  }
  asio::awaitable<error_code> writeStream(std::span<const char> piece) {
    return transport_->writeStream(piece);
  }
  asio::awaitable<error_code> endStream() { return transport_->endStream(); }
  bool streaming() const { return streaming_; }
  // The streamed answer failed midway: the connection closes without the body's end, so that
  // the client sees it cut short instead of complete.
  void abortStream() { streamAborted_ = true; }
  bool streamAborted() const { return streamAborted_; }

  asio::any_io_executor executor() { return transport_->executor(); }
  std::shared_ptr<PeerWatch> watchPeer(std::function<void()> onLeave) {
    return transport_->watchPeer(std::move(onLeave));
  }
  bool peerGone() { return transport_->peerGone(); }
  // Keeps `held` (a share of a bounded resource) until the exchange ends, after its answer has
  // been sent or has failed.
  void holdUntilEnd(std::shared_ptr<void> held) { held_.push_back(std::move(held)); }

  // The request's form, read at most once and shared by the filter and the handler.
  std::shared_ptr<Form>& formSlot() { return form_; }

  // The account the request acts for, as the filter found it from the session token ("" is the
  // guest), so that the token is verified once per request. Stays the guest on paths the filter
  // passes without a session step.
  const std::string& account() const { return account_; }
  void setAccount(std::string account) { account_ = std::move(account); }

  // Refuses the request's body unread: this answer goes out whatever the handler answers, and
  // the connection closes unless the rest of the body is small enough to skip.
  void refuse(stock::Answer answer) {
    refusal_ = std::make_unique<Response>();
    answer(*refusal_);
  }
  Response* refusal() { return refusal_.get(); }

 private:
  Head head_;
  std::string path_;
  std::string rawQuery_;
  std::string remoteAddress_;
  Transport* transport_;
  ServerLimits limits_;
  Params params_;
  std::vector<std::shared_ptr<void>> held_;  // given back after the answer below is gone
  Response response_;
  std::shared_ptr<Form> form_;
  std::string account_;
  std::unique_ptr<Response> refusal_;
  bool streaming_ = false;
  bool streamAborted_ = false;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

}  // namespace vexo::http
