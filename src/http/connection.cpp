#include "http/connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <limits>

#include "core/text.hpp"
#include "core/url_text.hpp"
#include "http/error_summary.hpp"

namespace vexo::http {

namespace {

using tcp = asio::ip::tcp;
namespace beast = boost::beast;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The most a connection's read buffer ever holds: the largest head and one read beyond it. Bodies
// pass through it in pieces of kBodyReadBytes with at most kMaxChunkFramingBytes held back.
constexpr std::size_t kMaxReadBuffer = limits::kMaxHeadBytes + limits::kHeadReadBytes;

// Errors of the HTTP parser, as opposed to the network: the peer sent something that is not HTTP.
bool isParseError(const error_code& ec) {
  return ec.category() == make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

struct Target {
  std::string path;
  std::string query;
};

// Splits the request target into the decoded path and the raw query. Origin form, absolute form
// ("http://host/path") and "*" are accepted.
std::optional<Target> parseTarget(std::string_view target) {
  if (target == "*") return Target{"*", ""};
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    auto rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (target.front() == '?') return std::nullopt;
  }
  Target out;
  auto q = target.find('?');
  auto rawPath = target.substr(0, q);
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  auto fragment = out.query.find('#');
  if (fragment != std::string::npos) out.query.resize(fragment);
  auto decoded = core::percentDecodePath(rawPath);
  // A NUL byte has no business in a path and would cut file names short.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  out.path = std::move(*decoded);
  return out;
}

}  // namespace

Connection::Connection(tcp::socket socket, const tcp::endpoint& peer,
                       std::shared_ptr<const HttpServer::State> state, WorkerSlot& worker)
    : socket_(std::move(socket)),
      state_(std::move(state)),
      worker_(worker),
      accepted_(Clock::now()),
      waits_(socket_, accepted_),
      writer_(socket_, waits_, state_->limits.progressTimeout),
      headLease_(headMemory()),
      bodyLease_(formMemory()),
      remote_(peer.address().to_string() + ":" + std::to_string(peer.port())),
      buffer_(kMaxReadBuffer) {}

asio::awaitable<void> Connection::run() {
  {
    std::lock_guard lock(worker_.mutex);
    place_ = worker_.connections.insert(worker_.connections.end(), this);
  }
  struct Leave {
    Connection& self;
    ~Leave() {
      std::lock_guard lock(self.worker_.mutex);
      self.worker_.connections.erase(self.place_);
    }
  } leave{*this};

  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  while (co_await serveOne()) {
  }
  // Closing sends what is still queued, then the end of the stream, as a shutdown would.
  if (socket_.is_open()) socket_.close(ignored);
}

asio::awaitable<void> Connection::answerAndClose(stock::Answer refusal) {
  Response response;
  refusal(response);
  co_await answerAndClose(response);
}

asio::awaitable<void> Connection::answerAndClose(Response& response) {
  keepAlive_ = false;
  headRequest_ = false;
  co_await writer_.send(response, framing(), headRequest_);
  co_await lingeringClose();
}

// Reads, handles and answers one request. False when the connection is to be closed.
asio::awaitable<bool> Connection::serveOne() {
  if (!co_await receiveRequest()) co_return false;
  struct EndExchange {
    std::optional<Exchange>& exchange;
    ~EndExchange() { exchange.reset(); }
  } endExchange{exchange_};
  Exchange& exchange = *exchange_;
  try {
    co_await state_->handler(exchange);
  } catch (const std::exception& e) {
    noteConnectionError(std::string(exchange.methodText()) + " " + exchange.path() + ": " +
                        e.what());
    co_return false;
  }
  co_return co_await answer(exchange);
}

// Reads the next request's head and checks it. True with exchange_ made for it; false when the
// connection is to end, after answering a head it refuses.
asio::awaitable<bool> Connection::receiveRequest() {
  // What the last head held goes back; a buffer grown for it shrinks to what is still unread.
  headLease_.release();
  bodyLease_.release();
  if (buffer_.capacity() > limits::kKeepReadBuffer) buffer_.shrink_to_fit();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits::kMaxHeadBytes));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  headRequest_ = http10_ = keepAlive_ = expectContinue_ = continueSent_ = false;
  bodyError_ = {};
  writer_.resetStream();

  error_code ec = co_await readHead();
  if (ec == bhttp::error::header_limit) {
    co_await answerAndClose(stock::headFieldsTooLarge);
    co_return false;
  }
  if (ec == asio::error::no_memory) {
    // Every connection's large head together has reached the process's bound.
    Response busy;
    stock::serviceUnavailable(busy);
    busy.set(bhttp::field::retry_after, "5");
    co_await answerAndClose(busy);
    co_return false;
  }
  if (ec == asio::error::timed_out) {
    // A head begun but not finished in time is told so; a silent connection just ends.
    if (parser_->got_some() || buffer_.size() > 0)
      writer_.sendBestEffort(
          "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    co_return false;
  }
  if (ec) {
    // A peer that closes, between requests or in the middle of a head, is gone and gets nothing;
    // a head that is not HTTP is refused.
    if (isParseError(ec)) co_await answerAndClose(stock::badRequest);
    co_return false;
  }

  auto& head = parser_->get();
  // A transfer coding other than a final "chunked" leaves the body length unknown: refuse, as the
  // message could be read differently by a proxy in front of us.
  if (head.find(bhttp::field::transfer_encoding) != head.end() && !parser_->chunked()) {
    co_await answerAndClose(stock::badRequest);
    co_return false;
  }
  if (head.version() != 10 && head.version() != 11) {
    co_await answerAndClose(stock::httpVersionNotSupported);
    co_return false;
  }
  auto target = parseTarget(head.target());
  if (!target) {
    co_await answerAndClose(stock::badRequest);
    co_return false;
  }
  headRequest_ = head.method() == bhttp::verb::head;
  http10_ = head.version() == 10;
  keepAlive_ = parser_->keep_alive() && !worker_.stopping;
  if (auto expect = head.find(bhttp::field::expect); expect != head.end())
    expectContinue_ = !http10_ && core::equalsIgnoringCase(expect->value(), "100-continue");

  // The exchange lives in the connection rather than in a coroutine's frame, which then stays
  // small enough for the executor's frame cache; it ends with this request.
  exchange_.emplace(Exchange::Head(std::move(head.base())), std::move(target->path),
                    std::move(target->query), remote_, *this, state_->limits);
  co_return true;
}

// Sends the answer the handler left, after dealing with what is left of the request's body.
// False when the connection is to be closed.
asio::awaitable<bool> Connection::answer(Exchange& exchange) {
  if (bodyError_ && !exchange.streaming()) {
    // The body turned out malformed while the handler read it: whatever it answered, the request
    // is refused and the connection ends, since the next request's start cannot be found.
    if (isParseError(bodyError_)) co_await answerAndClose(stock::badRequest);
    co_return false;
  }
  if (exchange.streaming()) {
    if (exchange.streamAborted()) co_return false;
    if (writer_.streamOpen() && co_await writer_.endStream()) co_return false;
    co_return keepAlive_ && parser_->is_done() && !worker_.stopping;
  }
  if (exchange.refusal()) {
    // Refused unread: nothing of the rest is waited for.
    keepAlive_ = false;
  } else if (!parser_->is_done()) {
    switch (co_await skipUnreadBody()) {
      case Skip::Done:
        break;
      case Skip::TooLarge:
        keepAlive_ = false;
        break;
      case Skip::Malformed:
        co_await answerAndClose(stock::badRequest);
        co_return false;
      case Skip::Failed:
        co_return false;
    }
  }
  // A body refused unread (too large, or no memory left for it) overrules the handler's answer.
  if (worker_.stopping) keepAlive_ = false;
  Response& sent = exchange.refusal() ? *exchange.refusal() : exchange.response();
  if (co_await writer_.send(sent, framing(), headRequest_)) co_return false;
  ++answered_;
  if (!keepAlive_) {
    if (!parser_->is_done()) co_await lingeringClose();
    co_return false;
  }
  co_return true;
}

// Reads until the parser holds the whole request head. This is Beast's read_header loop written
// out, so that a request costs one suspension of this coroutine instead of a stack of composed
// operations.
asio::awaitable<error_code> Connection::readHead() {
  parser_->eager(false);
  if (buffer_.size() == 0 && answered_ > 0) {
    // The client sends its next request once it has our answer. Letting the other connections
    // of this thread run first gives it time to arrive, so the read below usually finds it
    // instead of failing and waiting for the poller.
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  }
  // The first head is due within the head time-out of the connection's start; later ones within
  // the head time-out of their first byte, after at most the idle time-out without one.
  const auto& limits = state_->limits;
  const auto none = Clock::time_point::max();
  Clock::time_point headStart = answered_ == 0       ? accepted_
                                : buffer_.size() > 0 ? Clock::now()
                                                     : none;
  const Clock::time_point idleDeadline = Clock::now() + limits.idleTimeout;
  error_code ec;
  while (!parser_->is_header_done()) {
    if (buffer_.size() > 0) {
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // The header container cannot hold a field this long: the head is too large.
        co_return bhttp::error::header_limit;
      }
      buffer_.consume(used);
      if (ec != bhttp::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
      ec = {};
    }
    std::size_t room = beast::read_size(buffer_, limits::kHeadReadBytes);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    std::size_t holding = buffer_.size() + room;
    if (holding > limits::kHeadFreeBytes &&
        !headLease_.holdAtLeast(holding - limits::kHeadFreeBytes))
      co_return error_code(asio::error::no_memory);
    auto space = buffer_.prepare(room);
    awaitingRequest_ = buffer_.size() == 0 && !parser_->got_some();
    if (awaitingRequest_ && worker_.stopping) co_return error_code(asio::error::timed_out);
    waits_.begin(headStart == none ? idleDeadline : headStart + limits.headTimeout);
    auto [readError, n] = co_await socket_.async_read_some(space, kAwait);
    awaitingRequest_ = false;
    waits_.end(n > 0);
    buffer_.commit(n);
    if (waits_.timedOut()) co_return error_code(asio::error::timed_out);
    if (n > 0 && headStart == none) headStart = Clock::now();
    if (readError == asio::error::eof) {
      // Closing before a request is the normal end; a head cut short is reported as such.
      if (!parser_->got_some()) co_return bhttp::error::end_of_stream;
      parser_->put_eof(ec);
      co_return ec ? ec : error_code(bhttp::error::partial_message);
    }
    if (readError) co_return readError;
  }
  co_return error_code{};
}

asio::awaitable<std::expected<std::size_t, error_code>> Connection::readBody(std::span<char> into) {
  if (!parser_ || parser_->is_done() || into.empty()) co_return std::size_t{0};
  if (bodyError_) co_return std::unexpected(bodyError_);
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::array<asio::const_buffer, 1> buffers{asio::buffer(kContinue)};
    error_code wec = co_await writer_.writeAll(buffers);
    if (wec) {
      bodyError_ = wec;
      co_return std::unexpected(wec);
    }
  }
  // The parser reads at most what the buffer has room for: give bodies room for large reads.
  // Bodies read in large pieces while the process has memory for them, in small ones otherwise.
  if (buffer_.capacity() < limits::kBodyReadBytes && bodyLease_.holdAtLeast(limits::kBodyReadBytes))
    buffer_.reserve(limits::kBodyReadBytes);
  auto fail = [this](error_code ec) {
    bodyError_ = ec;
    keepAlive_ = false;
    return std::unexpected(ec);
  };
  // Beast's read loop written out, as in readHead: the parser takes what the buffer holds, and
  // what it leaves waits for a line end. Beast sets no bound on a chunk's size line with its
  // extensions nor on the trailer section, so the bound is kept here, before the buffer grows.
  for (;;) {
    if (buffer_.size() > 0) {
      auto& body = parser_->get().body();
      body.data = into.data();
      body.size = into.size();
      body.more = true;
      error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      std::size_t got = into.size() - parser_->get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};  // `into` is full
      bool needMore = ec == bhttp::error::need_more;
      if (needMore) {
        ec = {};
        if (parser_->chunked() && buffer_.size() > limits::kMaxChunkFramingBytes)
          ec = bhttp::error::bad_chunk;
      }
      if (ec) co_return fail(ec);
      if (got > 0 || parser_->is_done()) co_return got;
      if (!needMore && used > 0) continue;  // a chunk's size line was taken: data may follow
    }
    std::size_t room = beast::read_size(buffer_, limits::kBodyReadBytes);
    if (room == 0) co_return fail(bhttp::error::buffer_overflow);
    waits_.begin(progressDeadline());
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(room), kAwait);
    waits_.end(n > 0);
    buffer_.commit(n);
    if (waits_.timedOut()) co_return fail(asio::error::timed_out);
    if (ec == asio::error::eof) {
      // The body ended before its framing said it would.
      error_code eofError;
      parser_->put_eof(eofError);
      co_return fail(eofError ? eofError : error_code(bhttp::error::partial_message));
    }
    if (ec) co_return fail(ec);
  }
}

// Skips the rest of an unread request body, up to kDrainLimit bytes, so that the connection can
// carry the next request. A larger body, or one the client waits to be invited to send, is not
// read.
asio::awaitable<Connection::Skip> Connection::skipUnreadBody() {
  if (bodyError_) co_return Skip::Failed;
  if (expectContinue_ && !continueSent_) co_return Skip::TooLarge;
  if (auto remaining = parser_->content_length_remaining();
      remaining && *remaining > limits::kDrainLimit)
    co_return Skip::TooLarge;
  std::array<char, 16 * 1024> scratch;
  std::uint64_t skipped = 0;
  while (!parser_->is_done()) {
    if (skipped > limits::kDrainLimit) co_return Skip::TooLarge;
    auto got = co_await readBody(scratch);
    if (!got) co_return isParseError(got.error()) ? Skip::Malformed : Skip::Failed;
    skipped += *got;
  }
  co_return Skip::Done;
}

asio::awaitable<void> Connection::lingeringClose() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_after(limits::kLingerTime);
  timer.async_wait([this](error_code ec) {
    if (!ec) {
      error_code ignore;
      socket_.cancel(ignore);
    }
  });
  std::array<char, 16 * 1024> scratch;
  std::uint64_t total = 0;
  while (total < limits::kLingerBytes) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) break;
    total += n;
  }
  timer.cancel();
  socket_.close(ignored);
}

std::shared_ptr<PeerWatch> Connection::watchPeer(std::function<void()> onLeave) {
  auto watch = PeerWatch::start(socket_, std::move(onLeave));
  if (!watch) return nullptr;
  watch_ = watch;
  if (worker_.stopping || waits_.timedOut()) watch->fire();
  return watch;
}

asio::awaitable<error_code> Connection::beginStream(Response& response) {
  // For HTTP/1.0 the end of the body is the end of the connection; a request body left unread
  // leaves the next request's start unknown.
  if (http10_ || (parser_ && !parser_->is_done())) keepAlive_ = false;
  co_return co_await writer_.beginStream(response, framing(), headRequest_);
}

asio::awaitable<error_code> Connection::writeStream(std::span<const char> piece) {
  return writer_.writeStream(piece);
}

asio::awaitable<error_code> Connection::endStream() {
  return writer_.endStream();
}

}  // namespace vexo::http
