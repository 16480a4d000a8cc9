#include "server/version_check.hpp"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <thread>

#include "core/settings.hpp"

namespace vexo::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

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
  if (auto colon = out.host.rfind(':'); colon != std::string::npos && out.host.back() != ']') {
    out.name = out.host.substr(0, colon);
    out.port = out.host.substr(colon + 1);
    if (out.port.empty()) out.port = "80";
  }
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

// One GET; nothing when the head of an answer does not arrive.
std::optional<Answer> getOnce(const Url& url) {
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    auto endpoints = resolver.resolve(url.name, url.port);
    stream.connect(endpoints);

    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, url.target, 11};
    request.set(bhttp::field::host, url.host);
    request.set(bhttp::field::user_agent, "vexo/" + std::string(kProgramVersion));
    request.set(bhttp::field::accept_encoding, "identity");
    bhttp::write(stream, request);

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxVersionBodyBytes);
    beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) return std::nullopt;
    // Whatever part of the body arrives before a failure is kept, but a body past the limit is
    // no version at all.
    bhttp::read(stream, buffer, parser, ec);
    if (ec == bhttp::error::body_limit) return std::nullopt;
    Answer answer;
    answer.status = parser.get().result_int();
    answer.location = std::string(parser.get()[bhttp::field::location]);
    answer.body = std::move(parser.get().body());
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    return answer;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string fetchText(std::string_view address) {
  auto url = parseHttpUrl(address);
  for (int hops = 0; url && hops <= kMaxRedirects; ++hops) {
    auto answer = getOnce(*url);
    if (!answer) return {};
    bool redirect = answer->status == 301 || answer->status == 302 || answer->status == 303 ||
                    answer->status == 307 || answer->status == 308;
    if (!redirect || answer->location.empty()) return std::move(answer->body);
    url = resolveLocation(*url, answer->location);
  }
  return {};
}

std::string getLatestVerFromServer() {
  return fetchText("http://" + settings().makerHost + "/vexo/api/curver");
}

void startVersionTask() {
  // Its own thread: the fetch blocks, and a peer that never answers must not hold a server thread.
  std::thread([] {
    while (true) {
      std::this_thread::sleep_for(kFirstWait);
      setLatestVersion(getLatestVerFromServer());
      std::this_thread::sleep_for(kPeriod);
    }
  }).detach();
}

}  // namespace vexo::server
