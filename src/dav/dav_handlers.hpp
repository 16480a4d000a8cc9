#pragma once
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/exchange.hpp"

// The WebDAV methods on the shared directory, served under /dav/: /dav/<path> is the same entry
// as /shared/<path>. Rights are the request filter's to judge (reading for OPTIONS, PROPFIND, GET
// and HEAD, writing for every change, the Destination of COPY and MOVE judged as well); these
// handlers answer by RFC 4918: status codes, multistatus and error bodies, locks and the If
// header. Each takes the rest of the path in the route parameter "filepath".
namespace vexo::dav {

namespace asio = boost::asio;

// The prefix WebDAV is served under.
inline constexpr std::string_view kDavPrefix = "/dav";

asio::awaitable<void> options(http::Exchange& ex);
asio::awaitable<void> propfind(http::Exchange& ex);
asio::awaitable<void> proppatch(http::Exchange& ex);
asio::awaitable<void> mkcol(http::Exchange& ex);
asio::awaitable<void> put(http::Exchange& ex);
asio::awaitable<void> remove(http::Exchange& ex);
asio::awaitable<void> copy(http::Exchange& ex);
asio::awaitable<void> move(http::Exchange& ex);
asio::awaitable<void> lock(http::Exchange& ex);
asio::awaitable<void> unlock(http::Exchange& ex);

// GET and HEAD as `serve` (the file server) answers them, with the entity tag that PROPFIND
// reports and the If header evaluated, so that a client's conditional requests hold.
http::Handler withEntityTag(http::Handler serve);

}  // namespace vexo::dav
