/*
 * Fetches a short text over plain HTTP and keeps the latest known version fresh in the background.
 * fetch() parses the address, has getOnce() make one request and repeats that for each redirect,
 * all on the one Fetcher it was given. fetchText() drives this on a private io_context and blocks
 * its caller, while VersionTask runs the same coroutine on the executor it was handed. Stopping
 * rests on Fetcher::stopped, which is tested after the task's waits because a cancelled wait
 * returns just as a finished one does.
 */
#include "server/version_check.hpp"

#include "core/latest_version.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <iostream>
#include <memory>
#include <optional>

#include "core/settings.hpp"

namespace vexo::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
// Operations return their error code as the first tuple element instead of throwing, so a failed
// look-up or a cancelled timer is an ordinary result.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// As common HTTP clients do: a loop of redirects ends with a failure.
constexpr int kMaxRedirects = 10;
constexpr auto kFirstWait = std::chrono::seconds(3);
constexpr auto kPeriod = std::chrono::hours(8);

struct Url {
  std::string host;  // as written, with its port: the Host header
  std::string name;  // without the port
  std::string port = "80";
  std::string target = "/";
};

std::optional<Url> parseHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  url.remove_prefix(kScheme.size());
  Url out;
  auto slash = url.find_first_of("/?#");
  out.host = std::string(url.substr(0, slash));
  if (slash != std::string_view::npos) {
    auto target = url.substr(slash);
    target = target.substr(0, target.find('#'));
    out.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  }
  if (out.host.empty()) return std::nullopt;
  out.name = out.host;
  // A bracketed IPv6 address has colons of its own: "[::1]" ends in "]" and is not split, while
  // "[::1]:81" is split at its last colon.
  if (auto colon = out.host.rfind(':'); colon != std::string::npos && out.host.back() != ']') {
    out.name = out.host.substr(0, colon);
    out.port = out.host.substr(colon + 1);
    if (out.port.empty()) out.port = "80";
  }
  // The look-up gets the bare address; the brackets stay in `host` for the header.
  if (out.name.size() > 2 && out.name.front() == '[' && out.name.back() == ']')
    out.name = out.name.substr(1, out.name.size() - 2);
  return out;
}

// The next address for a redirect: absolute, or relative to the current one.
std::optional<Url> resolveLocation(const Url& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return parseHttpUrl(location);
  if (location.starts_with("//")) return parseHttpUrl("http:" + std::string(location));
  Url next = base;
  if (location.starts_with('/')) {
    next.target = std::string(location);
  } else {
    // From the base target "/a/b?x=1" the location "c" gives "/a/c". The query is cut first, since
    // a slash inside it would otherwise count as the last one of the path.
    auto dir = base.target.substr(0, base.target.find('?'));
    next.target = dir.substr(0, dir.rfind('/') + 1) + std::string(location);
  }
  return next;
}

struct Answer {
  unsigned status = 0;
  std::string location;
  std::string body;
};

// What a fetch goes through, kept where stop() can reach it: closing the socket and cancelling
// the name look-up end the fetch at once. Used on one thread only.
struct Fetcher {
  explicit Fetcher(const asio::any_io_executor& executor) : resolver(executor), socket(executor) {}
  void stop() {
    stopped = true;
    resolver.cancel();
    beast::error_code ignored;
    socket.close(ignored);
  }

  tcp::resolver resolver;
  tcp::socket socket;
  bool stopped = false;
};

// One GET; nothing when the head of an answer does not arrive.
asio::awaitable<std::optional<Answer>> getOnce(Fetcher& fetcher, Url url) {
  auto [resolveError, endpoints] =
      co_await fetcher.resolver.async_resolve(url.name, url.port, kAwait);
  if (resolveError || fetcher.stopped) co_return std::nullopt;
  // Declared before the connection is tried, so each return below closes the socket and the next
  // redirect can connect with it again.
  struct Close {
    tcp::socket& socket;
    ~Close() {
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  } close{fetcher.socket};
  auto [connectError, endpoint] = co_await asio::async_connect(fetcher.socket, endpoints, kAwait);
  if (connectError || fetcher.stopped) co_return std::nullopt;

  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, url.target, 11};
  request.set(bhttp::field::host, url.host);
  request.set(bhttp::field::user_agent, "vexo/" + std::string(kProgramVersion));
  // Nothing here decompresses a body, so the server is asked to send it as it is.
  request.set(bhttp::field::accept_encoding, "identity");
  auto [writeError, sent] = co_await bhttp::async_write(fetcher.socket, request, kAwait);
  if (writeError) co_return std::nullopt;

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxVersionBodyBytes);
  auto [headError, headBytes] =
      co_await bhttp::async_read_header(fetcher.socket, buffer, parser, kAwait);
  if (headError) co_return std::nullopt;
  // Whatever part of the body arrives before a failure is kept, but a body past the limit is
  // no version at all.
  auto [bodyError, bodyBytes] = co_await bhttp::async_read(fetcher.socket, buffer, parser, kAwait);
  if (bodyError == bhttp::error::body_limit) co_return std::nullopt;
  Answer answer;
  answer.status = parser.get().result_int();
  answer.location = std::string(parser.get()[bhttp::field::location]);
  answer.body = std::move(parser.get().body());
  co_return answer;
}

asio::awaitable<std::string> fetch(Fetcher& fetcher, std::string address) {
  auto url = parseHttpUrl(address);
  // Hops 0 to 10 allow eleven requests. If the eleventh still redirects, or a location cannot be
  // parsed, the loop ends and the result is the empty text.
  for (int hops = 0; url && hops <= kMaxRedirects && !fetcher.stopped; ++hops) {
    auto answer = co_await getOnce(fetcher, *url);
    if (!answer) co_return std::string();
    bool redirect = answer->status == 301 || answer->status == 302 || answer->status == 303 ||
                    answer->status == 307 || answer->status == 308;
    // A redirect status without a location leads nowhere, so its body counts as the answer.
    if (!redirect || answer->location.empty()) co_return std::move(answer->body);
    url = resolveLocation(*url, answer->location);
  }
  co_return std::string();
}

std::string versionAddress() {
  return "http://" + settings().makerHost + "/vexo/api/curver";
}

}  // namespace

std::string fetchText(std::string_view address) {
  asio::io_context io;
  Fetcher fetcher(io.get_executor());
  std::string text;
  // The handler may write to the local `text` by reference because run() returns only after the
  // coroutine has ended and the handler has been called. An exception leaves the text empty.
  asio::co_spawn(io, fetch(fetcher, std::string(address)),
                 [&text](std::exception_ptr error, std::string got) {
                   if (!error) text = std::move(got);
                 });
  io.run();
  return text;
}

std::string getLatestVerFromServer() {
  return fetchText(versionAddress());
}

// Lives in the task's coroutine and in stop()'s hand-over, whichever ends last.
struct VersionTask::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor), fetcher(executor) {}
  asio::steady_timer timer;
  Fetcher fetcher;
};

VersionTask::VersionTask(asio::any_io_executor executor)
    : state_(std::make_shared<State>(executor)) {}

void VersionTask::start() {
  // The lambda captures nothing and takes the state as a parameter, which is copied into the
  // coroutine's frame. A capture would be gone once start() returns, while the coroutine is still
  // running.
  auto run = [](std::shared_ptr<State> state) -> asio::awaitable<void> {
    // The fetch is asynchronous: a peer that never answers holds no thread.
    while (!state->fetcher.stopped) {
      state->timer.expires_after(kFirstWait);
      co_await state->timer.async_wait(kAwait);
      if (state->fetcher.stopped) co_return;
      std::string version = co_await fetch(state->fetcher, versionAddress());
      if (state->fetcher.stopped) co_return;  // cut short: not an answer
      core::setLatestVersion(std::move(version));
      state->timer.expires_after(kPeriod);
      co_await state->timer.async_wait(kAwait);
    }
  };
  // The handler is where an exception from the coroutine ends up; it has to be rethrown to get at
  // its message.
  asio::co_spawn(state_->timer.get_executor(), run(state_), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::cerr << "vexo: the version check stopped: " << e.what() << "\n";
    }
  });
}

void VersionTask::stop() {
  // Posting keeps the flag, the socket and the timer on the executor's one thread, so they need no
  // lock. The copied pointer keeps the state alive even if the VersionTask is destroyed before the
  // handler runs.
  asio::post(state_->timer.get_executor(), [state = state_] {
    state->fetcher.stop();
    state->timer.cancel();
  });
}

}  // namespace vexo::server
