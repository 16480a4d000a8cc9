#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <list>
#include <mutex>
#include <optional>

#include "http/content_sniffer.hpp"
#include "http/http_date.hpp"
#include "http/memory_budget.hpp"
#include "http/open_file_cache.hpp"
#include "http/url_text.hpp"

namespace vexo::http {

struct WorkerSlot;

struct HttpServer::State {
  std::vector<std::unique_ptr<WorkerSlot>> workers;
  Handler handler;
  ServerLimits limits;
  std::shared_ptr<std::atomic<long>> active = std::make_shared<std::atomic<long>>(0);
};

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// After an answer that leaves a large body unread, the peer may still be sending; reading a little
// longer before closing keeps its TCP stack from discarding our answer on a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::uint64_t kLingerBytes = 64ull << 20;
// Accepting fails for lack of descriptors while every connection is busy; wait for some to end.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr std::size_t kSendfileChunk = 1 << 30;
// Request bodies (uploads) are read in pieces of this size.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// Request heads are read in pieces of at most this size.
constexpr std::size_t kHeadReadBytes = 64 * 1024;
// At most this many buffers go to one sendmsg call.
constexpr std::size_t kMaxGather = 64;
// A connection keeps at most this much room for small file slices between answers: enough for
// the small files asked for again and again, little enough for thousands of idle connections.
constexpr std::size_t kKeepInlineBytes = 16 * 1024;
// Idle connections are the many: between requests each keeps at most this much read buffer.
constexpr std::size_t kKeepReadBuffer = 16 * 1024;
// When descriptors run out, how long to wait for an evicted connection to end.
constexpr auto kEvictionWait = std::chrono::milliseconds(500);
constexpr auto kEvictionPoll = std::chrono::milliseconds(5);
// While stopping, how often to look whether the last connection has ended.
constexpr auto kStopPoll = std::chrono::milliseconds(10);
// Client faults are everyday events on an open network: the console gets at most one line about
// them per period, counting the rest.
constexpr auto kErrorReportPeriod = std::chrono::minutes(1);

class ErrorSummary {
 public:
  void note(std::string_view what) {
    std::lock_guard lock(mutex_);
    ++count_;
    auto now = Clock::now();
    if (reported_ && now - last_ < kErrorReportPeriod) return;
    std::cerr << "vexo: " << count_ << (count_ == 1 ? " connection" : " connections")
              << " ended by an error since the last report; the latest: " << what << "\n";
    reported_ = true;
    last_ = now;
    count_ = 0;
  }

 private:
  std::mutex mutex_;
  Clock::time_point last_{};
  bool reported_ = false;
  std::uint64_t count_ = 0;
};

ErrorSummary& errorSummary() {
  static ErrorSummary summary;
  return summary;
}

// "Date" changes once a second; format it once per second per thread.
std::string_view httpDateNow() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    text = formatHttpDate(std::chrono::system_clock::from_time_t(now));
    cachedSecond = now;
  }
  return text;
}

bool bodyless(bhttp::status status) {
  auto code = static_cast<unsigned>(status);
  return code < 200 || code == 204 || code == 304;
}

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
  auto decoded = percentDecodePath(rawPath);
  // A NUL byte has no business in a path and would cut file names short.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  out.path = std::move(*decoded);
  return out;
}

// Hands as much of `buffers` to the kernel as the socket takes without waiting.
std::expected<std::size_t, error_code> sendNow(int fd,
                                               std::span<const asio::const_buffer> buffers) {
  std::array<iovec, kMaxGather> iov;
  std::size_t count = 0;
  for (const auto& buffer : buffers) {
    if (count == iov.size()) break;  // the caller sends the rest
    if (buffer.size() > 0) iov[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return std::unexpected(error_code(errno, boost::system::system_category()));
}

class Connection;

}  // namespace

// One worker context and the connections it runs. The mutex guards the list, which accepting
// threads read to find the connection that has waited longest.
struct WorkerSlot {
  asio::io_context* context;
  std::mutex mutex;
  std::list<Connection*> connections;
  // Touched on the worker's own thread only.
  bool stopping = false;
  asio::ip::tcp::acceptor* acceptor = nullptr;
  asio::steady_timer* sweepTimer = nullptr;
};

namespace {

class Connection final : public Transport, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const HttpServer::State> state, WorkerSlot& worker)
      : socket_(std::move(socket)),
        state_(std::move(state)),
        worker_(worker),
        accepted_(Clock::now()),
        headLease_(headMemory()),
        bodyLease_(formMemory()) {
    lastProgress_.store(accepted_.time_since_epoch().count(), std::memory_order_relaxed);
  }

  asio::awaitable<void> run();

  // Both run on the connection's own thread. A wait on the peer that has passed its deadline, or
  // any wait on the peer when evicted, ends with asio::error::timed_out.
  void expireIfDue(Clock::time_point now) {
    if (now >= deadline_) expire();
  }
  void evict() {
    if (waiting_.load(std::memory_order_relaxed)) expire();
  }
  // When the server stops: a connection waiting for a request that has not begun ends now; the
  // others end after their answer, or when cut off.
  void stopIfIdle() {
    if (awaitingRequest_) expire();
  }
  // Shut down, not closed: the descriptor stays ours until run() ends, so no step still holding
  // its number can reach another file.
  void cutOff() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    expire();
  }
  // Read from the acceptor's thread: whether the connection waits on its peer, and since when
  // no byte has moved.
  bool waitingOnPeer() const { return waiting_.load(std::memory_order_relaxed); }
  Clock::rep lastProgress() const { return lastProgress_.load(std::memory_order_relaxed); }

  // Transport
  asio::awaitable<std::expected<std::size_t, error_code>> readBody(std::span<char> into) override;
  bool bodyDone() const override { return parser_ && parser_->is_done(); }
  asio::awaitable<error_code> beginStream(Response& response) override;
  asio::awaitable<error_code> writeStream(std::span<const char> piece) override;
  asio::awaitable<error_code> endStream() override;
  asio::any_io_executor executor() override { return socket_.get_executor(); }

 private:
  using Parser = bhttp::request_parser<bhttp::buffer_body>;

  asio::awaitable<bool> serveOne();
  asio::awaitable<error_code> readHead();
  asio::awaitable<error_code> writeAll(std::span<const asio::const_buffer> buffers);
  asio::awaitable<void> answerAndClose(bhttp::status status, std::string_view text);
  asio::awaitable<void> answerAndClose(Response& response);
  void expire() {
    timedOut_ = true;
    error_code ignored;
    socket_.cancel(ignored);
  }
  // Brackets every wait on the peer: the deadline it must meet, and whether bytes moved.
  void awaitPeer(Clock::time_point deadline) {
    deadline_ = deadline;
    waiting_.store(true, std::memory_order_relaxed);
  }
  void peerDone(bool moved) {
    deadline_ = Clock::time_point::max();
    waiting_.store(false, std::memory_order_relaxed);
    if (moved)
      lastProgress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point progressDeadline() const {
    return Clock::now() + state_->limits.progressTimeout;
  }
  void sendBestEffort(std::string_view text);
  void headText(Response& response, bool streamed);
  int readInlineSlices(const Response& response);
  asio::awaitable<error_code> sendResponse(Response& response);
  asio::awaitable<error_code> sendFileSlice(const FileSlice& slice);
  enum class Skip { Done, TooLarge, Malformed, Failed };
  asio::awaitable<Skip> skipUnreadBody();
  asio::awaitable<void> lingeringClose();

  tcp::socket socket_;
  std::shared_ptr<const HttpServer::State> state_;
  WorkerSlot& worker_;
  std::list<Connection*>::iterator place_;  // in worker_.connections
  const Clock::time_point accepted_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timedOut_ = false;
  bool awaitingRequest_ = false;  // waiting for a request of which nothing has arrived
  std::atomic<bool> waiting_{false};
  std::atomic<Clock::rep> lastProgress_{0};
  MemoryLease headLease_;  // what the unfinished head holds beyond kHeadFreeBytes
  MemoryLease bodyLease_;  // the room for large body reads
  std::string remote_;     // "address:port" of the peer
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<Exchange> exchange_;  // the request being served
  // Reused from answer to answer: the serialised head and the small file slices read for it.
  std::string head_;
  std::string inline_;
  std::vector<asio::const_buffer> pending_;  // buffers gathered for one write
  std::uint64_t answered_ = 0;               // requests answered on this connection

  // State of the current request.
  bool headRequest_ = false;
  bool http10_ = false;
  bool keepAlive_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  error_code bodyError_;
  bool streamChunked_ = false;
  bool streamOpen_ = false;
};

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
  if (auto endpoint = socket_.remote_endpoint(ignored); !ignored)
    remote_ = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  while (co_await serveOne()) {
  }
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

asio::awaitable<void> Connection::answerAndClose(bhttp::status status, std::string_view text) {
  Response response;
  response.plainError(status, text);
  co_await answerAndClose(response);
}

asio::awaitable<void> Connection::answerAndClose(Response& response) {
  keepAlive_ = false;
  headRequest_ = false;
  co_await sendResponse(response);
  co_await lingeringClose();
}

// One try at sending a short answer to a peer that keeps us waiting; it is not waited for.
void Connection::sendBestEffort(std::string_view text) {
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
  (void)sendNow(socket_.native_handle(), buffers);
}

// Reads, handles and answers one request. False when the connection is to be closed.
asio::awaitable<bool> Connection::serveOne() {
  // What the last head held goes back; a buffer grown for it shrinks to what is still unread.
  headLease_.release();
  bodyLease_.release();
  if (buffer_.capacity() > kKeepReadBuffer) buffer_.shrink_to_fit();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  headRequest_ = http10_ = keepAlive_ = expectContinue_ = continueSent_ = false;
  bodyError_ = {};
  streamChunked_ = streamOpen_ = false;

  error_code ec = co_await readHead();
  if (ec == bhttp::error::header_limit) {
    co_await answerAndClose(bhttp::status::request_header_fields_too_large,
                            "431 Request Header Fields Too Large");
    co_return false;
  }
  if (ec == asio::error::no_memory) {
    // Every connection's large head together has reached the process's bound.
    Response busy;
    busy.plainError(bhttp::status::service_unavailable, "503 Service Unavailable");
    busy.set(bhttp::field::retry_after, "5");
    co_await answerAndClose(busy);
    co_return false;
  }
  if (ec == asio::error::timed_out) {
    // A head begun but not finished in time is told so; a silent connection just ends.
    if (parser_->got_some() || buffer_.size() > 0)
      sendBestEffort(
          "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    co_return false;
  }
  if (ec) {
    // A peer that closes, between requests or in the middle of a head, is gone and gets nothing;
    // a head that is not HTTP is refused.
    if (isParseError(ec)) co_await answerAndClose(bhttp::status::bad_request, "400 Bad Request");
    co_return false;
  }

  auto& head = parser_->get();
  // A transfer coding other than a final "chunked" leaves the body length unknown: refuse, as the
  // message could be read differently by a proxy in front of us.
  if (head.find(bhttp::field::transfer_encoding) != head.end() && !parser_->chunked()) {
    co_await answerAndClose(bhttp::status::bad_request, "400 Bad Request");
    co_return false;
  }
  if (head.version() != 10 && head.version() != 11) {
    co_await answerAndClose(bhttp::status::http_version_not_supported,
                            "505 HTTP Version Not Supported");
    co_return false;
  }
  auto target = parseTarget(head.target());
  if (!target) {
    co_await answerAndClose(bhttp::status::bad_request, "400 Bad Request");
    co_return false;
  }
  headRequest_ = head.method() == bhttp::verb::head;
  http10_ = head.version() == 10;
  keepAlive_ = parser_->keep_alive() && !worker_.stopping;
  if (auto expect = head.find(bhttp::field::expect); expect != head.end())
    expectContinue_ = !http10_ && beast::iequals(expect->value(), "100-continue");

  // The exchange lives in the connection rather than in this coroutine's frame, which then stays
  // small enough for the executor's frame cache; it ends with this request.
  exchange_.emplace(Exchange::Head(std::move(head.base())), std::move(target->path),
                    std::move(target->query), remote_, *this);
  struct EndExchange {
    std::optional<Exchange>& exchange;
    ~EndExchange() { exchange.reset(); }
  } endExchange{exchange_};
  Exchange& exchange = *exchange_;
  try {
    co_await state_->handler(exchange);
  } catch (const std::exception& e) {
    errorSummary().note(std::string(exchange.methodText()) + " " + exchange.path() + ": " +
                        e.what());
    co_return false;
  }

  if (bodyError_ && !exchange.streaming()) {
    // The body turned out malformed while the handler read it: whatever it answered, the request
    // is refused and the connection ends, since the next request's start cannot be found.
    if (isParseError(bodyError_))
      co_await answerAndClose(bhttp::status::bad_request, "400 Bad Request");
    co_return false;
  }
  if (exchange.streaming()) {
    if (exchange.streamAborted()) co_return false;
    if (streamOpen_ && co_await endStream()) co_return false;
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
        co_await answerAndClose(bhttp::status::bad_request, "400 Bad Request");
        co_return false;
      case Skip::Failed:
        co_return false;
    }
  }
  if (worker_.stopping) keepAlive_ = false;
  // A body refused unread (too large, or no memory left for it) overrules the handler's answer.
  Response& answer = exchange.refusal() ? *exchange.refusal() : exchange.response();
  if (co_await sendResponse(answer)) co_return false;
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
    std::size_t room = beast::read_size(buffer_, kHeadReadBytes);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    std::size_t holding = buffer_.size() + room;
    if (holding > kHeadFreeBytes && !headLease_.holdAtLeast(holding - kHeadFreeBytes))
      co_return error_code(asio::error::no_memory);
    auto space = buffer_.prepare(room);
    awaitingRequest_ = buffer_.size() == 0 && !parser_->got_some();
    if (awaitingRequest_ && worker_.stopping) co_return error_code(asio::error::timed_out);
    awaitPeer(headStart == none ? idleDeadline : headStart + limits.headTimeout);
    auto [readError, n] = co_await socket_.async_read_some(space, kAwait);
    awaitingRequest_ = false;
    peerDone(n > 0);
    buffer_.commit(n);
    if (timedOut_) co_return error_code(asio::error::timed_out);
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

// Sends all of `buffers`. The socket nearly always has room for a whole answer, so the bytes go
// straight to the kernel; only what it cannot take yet waits for room through the reactor.
asio::awaitable<error_code> Connection::writeAll(std::span<const asio::const_buffer> buffers) {
  auto now = sendNow(socket_.native_handle(), buffers);
  if (!now) co_return now.error();
  std::size_t sent = *now;
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  if (sent == total) co_return error_code{};

  std::vector<asio::const_buffer> rest;
  rest.reserve(buffers.size());
  for (const auto& buffer : buffers) {
    if (sent >= buffer.size()) {
      sent -= buffer.size();
      continue;
    }
    rest.push_back(buffer + sent);
    sent = 0;
  }
  // Written piece by piece, so that the no-progress deadline restarts whenever bytes move.
  std::size_t left = total - *now;
  while (left > 0) {
    awaitPeer(progressDeadline());
    auto [ec, n] = co_await socket_.async_write_some(rest, kAwait);
    peerDone(n > 0);
    if (timedOut_) co_return error_code(asio::error::timed_out);
    if (ec) co_return ec;
    left -= n;
    while (n > 0 && !rest.empty()) {
      std::size_t take = std::min(n, rest.front().size());
      rest.front() += take;
      n -= take;
      if (rest.front().size() == 0) rest.erase(rest.begin());
    }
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
    error_code wec = co_await writeAll(buffers);
    if (wec) {
      bodyError_ = wec;
      co_return std::unexpected(wec);
    }
  }
  // The parser reads at most what the buffer has room for: give bodies room for large reads.
  // Bodies read in large pieces while the process has memory for them, in small ones otherwise.
  if (buffer_.capacity() < kBodyReadBytes && bodyLease_.holdAtLeast(kBodyReadBytes))
    buffer_.reserve(kBodyReadBytes);
  for (;;) {
    auto& body = parser_->get().body();
    body.data = into.data();
    body.size = into.size();
    body.more = true;
    awaitPeer(progressDeadline());
    auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, *parser_, kAwait);
    peerDone(n > 0);
    if (timedOut_) ec = asio::error::timed_out;
    std::size_t got = into.size() - parser_->get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      bodyError_ = ec;
      keepAlive_ = false;
      co_return std::unexpected(ec);
    }
    if (got > 0 || parser_->is_done()) co_return got;
  }
}

// Skips the rest of an unread request body, up to kDrainLimit bytes, so that the connection can
// carry the next request. A larger body, or one the client waits to be invited to send, is not
// read.
asio::awaitable<Connection::Skip> Connection::skipUnreadBody() {
  if (bodyError_) co_return Skip::Failed;
  if (expectContinue_ && !continueSent_) co_return Skip::TooLarge;
  if (auto remaining = parser_->content_length_remaining(); remaining && *remaining > kDrainLimit)
    co_return Skip::TooLarge;
  std::array<char, 16 * 1024> scratch;
  std::uint64_t skipped = 0;
  while (!parser_->is_done()) {
    if (skipped > kDrainLimit) co_return Skip::TooLarge;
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
  timer.expires_after(kLingerTime);
  timer.async_wait([this](error_code ec) {
    if (!ec) {
      error_code ignore;
      socket_.cancel(ignore);
    }
  });
  std::array<char, 16 * 1024> scratch;
  std::uint64_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) break;
    total += n;
  }
  timer.cancel();
  socket_.close(ignored);
}

// Serialises the status line and headers of `response` into head_, with the fields the connection
// owns: "Date", "Connection" where it differs from the default, and the body's framing.
void Connection::headText(Response& response, bool streamed) {
  std::string_view connection;
  if (!keepAlive_)
    connection = "close";
  else if (http10_)
    connection = "keep-alive";

  auto& text = head_;
  text.clear();
  text += "HTTP/1.1 ";
  char number[24];
  auto [end, ignored] =
      std::to_chars(number, number + sizeof number, static_cast<unsigned>(response.status));
  text.append(number, end);
  text += ' ';
  text += bhttp::obsolete_reason(response.status);
  text += "\r\n";
  for (const auto& field : response.headers) {
    auto name = field.name();
    if (name == bhttp::field::date || name == bhttp::field::content_length) continue;
    if (name == bhttp::field::connection && !connection.empty()) continue;
    if (name == bhttp::field::transfer_encoding && streamed) continue;
    text += field.name_string();
    text += ": ";
    text += field.value();
    text += "\r\n";
  }
  text += "Date: ";
  text += httpDateNow();
  text += "\r\n";
  if (!connection.empty()) {
    text += "Connection: ";
    text += connection;
    text += "\r\n";
  }
  if (streamed) {
    if (streamChunked_) text += "Transfer-Encoding: chunked\r\n";
  } else if (!bodyless(response.status)) {
    auto [lengthEnd, ignore] = std::to_chars(number, number + sizeof number, response.bodySize());
    text += "Content-Length: ";
    text.append(number, lengthEnd);
    text += "\r\n";
  }
  text += "\r\n";
}

// A body without a declared type gets the sniffed one, as browsers would guess it anyway.
void setSniffedType(Response& response) {
  if (response.body.empty()) return;
  // An answer has a handful of fields: walking them beats the keyed lookup by name.
  for (const auto& field : response.headers)
    if (field.name() == bhttp::field::content_type) return;
  std::string prefix;
  for (const auto& piece : response.body) {
    if (prefix.size() >= kSniffLength) break;
    if (const auto* text = std::get_if<std::string>(&piece)) {
      prefix += std::string_view(*text).substr(0, kSniffLength - prefix.size());
    } else {
      const auto& slice = std::get<FileSlice>(piece);
      std::array<char, kSniffLength> sniffBuf;
      auto want = std::min<std::uint64_t>(slice.length, kSniffLength - prefix.size());
      auto got = ::pread(slice.fd->get(), sniffBuf.data(), want, static_cast<off_t>(slice.offset));
      if (got > 0) prefix.append(sniffBuf.data(), static_cast<std::size_t>(got));
      break;
    }
  }
  response.headers.set(bhttp::field::content_type, detectContentType(prefix));
}

// The piece as a file slice small enough to go out from memory with the head; null otherwise.
const FileSlice* inlineSlice(const BodyPiece& piece) {
  const auto* slice = std::get_if<FileSlice>(&piece);
  return slice && slice->length <= kInlineFileLimit ? slice : nullptr;
}

// Reads the small file slices of the body into inline_, one after the other; 0 or an errno.
int Connection::readInlineSlices(const Response& response) {
  std::size_t inlineBytes = 0;
  for (const auto& piece : response.body)
    if (const auto* slice = inlineSlice(piece))
      inlineBytes += static_cast<std::size_t>(slice->length);
  int readError = 0;
  inline_.resize_and_overwrite(inlineBytes, [&](char* out, std::size_t) {
    std::size_t done = 0;
    for (const auto& piece : response.body) {
      const auto* slice = inlineSlice(piece);
      if (!slice) continue;
      for (std::size_t got = 0; got < slice->length;) {
        auto n = ::pread(slice->fd->get(), out + done + got, slice->length - got,
                         static_cast<off_t>(slice->offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          readError = n < 0 ? errno : EIO;  // a file that shrank cannot keep the promised length
          return std::size_t{0};
        }
        got += static_cast<std::size_t>(n);
      }
      done += static_cast<std::size_t>(slice->length);
    }
    return done;
  });
  return readError;
}

asio::awaitable<error_code> Connection::sendResponse(Response& response) {
  if (bodyless(response.status)) response.body.clear();
  setSniffedType(response);
  headText(response, false);
  if (headRequest_) {
    const std::array<asio::const_buffer, 1> buffers{asio::buffer(head_)};
    co_return co_await writeAll(buffers);
  }

  // Small file slices join the head in one write.
  struct ReleaseLargeInline {
    std::string& text;
    ~ReleaseLargeInline() {
      if (text.capacity() > kKeepInlineBytes) std::string().swap(text);
    }
  } release{inline_};
  if (int readError = readInlineSlices(response))
    co_return error_code(readError, boost::system::system_category());

  // The head, the texts and the small slices go out in gathered writes; large slices with
  // sendfile.
  auto& pending = pending_;
  pending.clear();
  pending.push_back(asio::buffer(head_));
  std::size_t inlineAt = 0;
  for (const auto& piece : response.body) {
    // Bytes in memory go into the gathered write; large slices (`slice` set) go with sendfile.
    asio::const_buffer bytes;
    const FileSlice* slice = nullptr;
    if (const auto* text = std::get_if<std::string>(&piece)) {
      bytes = asio::buffer(*text);
    } else if (const auto* small = inlineSlice(piece)) {
      bytes = asio::buffer(inline_.data() + inlineAt, static_cast<std::size_t>(small->length));
      inlineAt += static_cast<std::size_t>(small->length);
    } else {
      slice = &std::get<FileSlice>(piece);
    }
    if (!slice && pending.size() < kMaxGather) {
      pending.push_back(bytes);
      continue;
    }
    if (!pending.empty()) {
      if (auto ec = co_await writeAll(pending)) co_return ec;
      pending.clear();
    }
    if (!slice) {
      pending.push_back(bytes);
    } else if (auto ec = co_await sendFileSlice(*slice)) {
      co_return ec;
    }
  }
  if (!pending.empty()) co_return co_await writeAll(pending);
  co_return error_code{};
}

// Holds back partial segments while a file goes out, so the kernel sends full ones; the last
// partial segment leaves when the cork is removed.
class TcpCork {
 public:
  explicit TcpCork(int fd) : fd_(fd) { set(1); }
  ~TcpCork() { set(0); }
  TcpCork(const TcpCork&) = delete;
  TcpCork& operator=(const TcpCork&) = delete;

 private:
  void set(int on) { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int fd_;
};

asio::awaitable<error_code> Connection::sendFileSlice(const FileSlice& slice) {
  socket_.native_non_blocking(true);
  TcpCork cork(socket_.native_handle());
  off_t offset = static_cast<off_t>(slice.offset);
  std::uint64_t remaining = slice.length;
  while (remaining > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kSendfileChunk));
    ssize_t sent = ::sendfile(socket_.native_handle(), slice.fd->get(), &offset, want);
    if (sent > 0) {
      remaining -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      awaitPeer(progressDeadline());
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kAwait);
      peerDone(true);
      if (timedOut_) co_return error_code(asio::error::timed_out);
      if (ec) co_return ec;
      continue;
    }
    // sendfile returning 0 means the file shrank under us: the promised length cannot be kept.
    co_return error_code(sent == 0 ? EIO : errno, boost::system::system_category());
  }
  co_return error_code{};
}

asio::awaitable<error_code> Connection::beginStream(Response& response) {
  if (http10_) {
    keepAlive_ = false;  // the end of the body is the end of the connection
    streamChunked_ = false;
  } else {
    streamChunked_ = true;
  }
  if (parser_ && !parser_->is_done()) keepAlive_ = false;
  streamOpen_ = !headRequest_;
  headText(response, true);
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(head_)};
  error_code ec = co_await writeAll(buffers);
  if (ec) streamOpen_ = false;
  co_return ec;
}

asio::awaitable<error_code> Connection::writeStream(std::span<const char> piece) {
  // A HEAD answer ends with its head: telling the handler so stops whatever produces the body.
  if (!streamOpen_) co_return error_code(asio::error::not_connected);
  if (piece.empty()) co_return error_code{};
  if (!streamChunked_) {
    const std::array<asio::const_buffer, 1> buffers{asio::buffer(piece.data(), piece.size())};
    error_code ec = co_await writeAll(buffers);
    if (ec) streamOpen_ = false;
    co_return ec;
  }
  char size[24];
  int len = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(size, static_cast<std::size_t>(len)),
                                                  asio::buffer(piece.data(), piece.size()),
                                                  asio::buffer("\r\n", 2)};
  error_code ec = co_await writeAll(buffers);
  if (ec) streamOpen_ = false;
  co_return ec;
}

asio::awaitable<error_code> Connection::endStream() {
  if (!streamOpen_) co_return error_code{};
  streamOpen_ = false;
  if (!streamChunked_) co_return error_code{};
  const std::array<asio::const_buffer, 1> buffers{asio::buffer("0\r\n\r\n", 5)};
  co_return co_await writeAll(buffers);
}

bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

// How many connections may be open at once: the descriptor limit, less those already in use,
// less a reserve for the files, directories and temporary files that requests open.
// A quarter of the reserve may be held open by the threads' file caches.
long connectionBudget(std::size_t threads) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<long>::max();
  long inUse = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++inUse;
  long total = static_cast<long>(limit.rlim_cur);
  long reserve = std::max(16L, total / 16);
  OpenFileCache::setCapacity(static_cast<std::size_t>(reserve / 4) /
                             std::max<std::size_t>(threads, 1));
  return std::max(1L, total - inUse - reserve);
}

// Closes connections whose wait on the peer has passed its deadline, on the worker's own thread.
asio::awaitable<void> sweep(std::shared_ptr<const HttpServer::State> state, WorkerSlot& worker) {
  const auto& limits = state->limits;
  auto shortest = std::min({limits.headTimeout, limits.idleTimeout, limits.progressTimeout});
  auto period = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(10),
                                                      std::chrono::seconds(1));
  asio::steady_timer timer(*worker.context);
  worker.sweepTimer = &timer;
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec || worker.stopping) break;
    auto now = Clock::now();
    std::lock_guard lock(worker.mutex);
    for (Connection* connection : worker.connections) connection->expireIfDue(now);
  }
  worker.sweepTimer = nullptr;
}

// Closes the connection that has waited longest for its peer without a byte moving; false when
// every connection is busy.
bool evictLongestWaiting(const HttpServer::State& state) {
  std::shared_ptr<Connection> victim;
  Clock::rep oldest = std::numeric_limits<Clock::rep>::max();
  for (const auto& worker : state.workers) {
    std::lock_guard lock(worker->mutex);
    for (Connection* connection : worker->connections) {
      if (!connection->waitingOnPeer() || connection->lastProgress() >= oldest) continue;
      if (auto held = connection->weak_from_this().lock()) {
        victim = std::move(held);
        oldest = victim->lastProgress();
      }
    }
  }
  if (!victim) return false;
  auto executor = victim->executor();
  asio::post(executor, [victim] { victim->evict(); });
  return true;
}

}  // namespace

std::expected<tcp::acceptor, error_code> listenTcp4(asio::io_context& io, std::uint64_t port) {
  if (port > 65535) return std::unexpected(error_code(asio::error::invalid_argument));
  tcp::acceptor acceptor(io);
  error_code ec;
  tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

HttpServer::HttpServer(std::vector<asio::io_context*> workers, Handler handler, ServerLimits limits)
    : state_(std::make_shared<State>()) {
  for (auto* context : workers) {
    state_->workers.push_back(std::make_unique<WorkerSlot>());
    state_->workers.back()->context = context;
  }
  state_->handler = std::move(handler);
  state_->limits = limits;
}

HttpServer::~HttpServer() = default;

namespace {

// Accepts connections onto `worker` and serves them there, while descriptors last.
asio::awaitable<error_code> acceptLoop(std::shared_ptr<const HttpServer::State> state,
                                       tcp::acceptor acceptor, WorkerSlot& worker,
                                       long maxConnections,
                                       std::shared_ptr<std::atomic<long>> active) {
  asio::steady_timer backoff(acceptor.get_executor());
  worker.acceptor = &acceptor;
  struct Leave {
    WorkerSlot& worker;
    ~Leave() { worker.acceptor = nullptr; }
  } leave{worker};
  for (;;) {
    if (worker.stopping) co_return error_code{};
    if (active->load() >= maxConnections) {
      // A connection is worth nothing if its requests cannot open a file: while the descriptors
      // left would not cover one more, a client that knocks makes room by closing the
      // connection that has waited longest for its peer. When all are busy, it waits in the
      // kernel's queue until one ends.
      auto [waitError] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
      if (worker.stopping) co_return error_code{};
      if (waitError && !transientAcceptError(waitError)) co_return waitError;
      if (active->load() < maxConnections) continue;
      bool evicted = evictLongestWaiting(*state);
      auto until = Clock::now() + (evicted ? kEvictionWait : kAcceptBackoff);
      while (active->load() >= maxConnections && Clock::now() < until) {
        backoff.expires_after(evicted ? kEvictionPoll : kAcceptBackoff);
        co_await backoff.async_wait(kAwait);
      }
      continue;
    }
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (worker.stopping) co_return error_code{};
    if (ec) {
      if (!transientAcceptError(ec)) co_return ec;
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kAwait);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), state, worker);
    active->fetch_add(1);
    asio::co_spawn(
        *worker.context,
        [connection, active]() -> asio::awaitable<void> {
          struct Leave {
            std::atomic<long>& count;
            ~Leave() { count.fetch_sub(1); }
          } leave{*active};
          co_await connection->run();
        },
        [](std::exception_ptr error) {
          if (!error) return;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            errorSummary().note(e.what());
          }
        });
  }
}

}  // namespace

asio::awaitable<error_code> HttpServer::serve(tcp::acceptor acceptor) {
  std::shared_ptr<const State> state = state_;
  for (const auto& worker : state->workers)
    asio::co_spawn(*worker->context, sweep(state, *worker), [](std::exception_ptr error) {
      if (error) errorSummary().note("the time-out sweep stopped");
    });

  const long maxConnections = connectionBudget(state->workers.size());
  auto active = state->active;
  // Every worker accepts on its own descriptor of the listener, so that a connection is served by
  // the thread that accepted it, with no hand-over; the kernel wakes whichever thread is free.
  for (std::size_t i = 1; i < state->workers.size(); ++i) {
    WorkerSlot& worker = *state->workers[i];
    int fd = ::dup(acceptor.native_handle());
    error_code ec;
    tcp::acceptor own(*worker.context);
    if (fd >= 0) own.assign(tcp::v4(), fd, ec);
    if (fd < 0 || ec) {
      if (fd >= 0) ::close(fd);
      continue;  // the other workers accept for it
    }
    asio::co_spawn(*worker.context,
                   acceptLoop(state, std::move(own), worker, maxConnections, active),
                   [](std::exception_ptr, error_code ec) {
                     if (ec) errorSummary().note("accepting stopped: " + ec.message());
                   });
  }
  co_return co_await acceptLoop(state, std::move(acceptor), *state->workers.front(), maxConnections,
                                active);
}

asio::awaitable<void> HttpServer::shutdown(Clock::duration grace) {
  std::shared_ptr<const State> state = state_;
  // Each worker's listener, sweep and connections are touched on its own thread.
  auto onEachWorker = [&state](void (*act)(WorkerSlot&)) {
    for (const auto& worker : state->workers)
      asio::post(*worker->context, [state, slot = worker.get(), act] { act(*slot); });
  };
  onEachWorker([](WorkerSlot& worker) {
    worker.stopping = true;
    error_code ignored;
    if (worker.acceptor) worker.acceptor->close(ignored);
    if (worker.sweepTimer) worker.sweepTimer->cancel();
    std::lock_guard lock(worker.mutex);
    for (Connection* connection : worker.connections) connection->stopIfIdle();
  });
  const auto until = Clock::now() + grace;
  bool cut = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (state->active->load() > 0) {
    if (!cut && Clock::now() >= until) {
      cut = true;
      onEachWorker([](WorkerSlot& worker) {
        std::lock_guard lock(worker.mutex);
        for (Connection* connection : worker.connections) connection->cutOff();
      });
    }
    timer.expires_after(kStopPoll);
    co_await timer.async_wait(kAwait);
  }
}

}  // namespace vexo::http
