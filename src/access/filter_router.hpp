#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "access/route_table.hpp"
#include "http/exchange.hpp"

namespace vexo::access {

namespace asio = boost::asio;

// The server's only handler: judges every request by its address, its host, its session and the
// access mask of its top directory as the route table says, answers the refusals itself and hands
// the rest to the table's router.
struct filterRouter {
  std::shared_ptr<const RouteTable> router;

  asio::awaitable<void> serve(http::Exchange& ex) const;
};

// Whether an "Origin" header value ("scheme://host[:port]") names the host of a "Host" header
// value ("host[:port]"): the names compare without regard to letter case or a final dot, the
// ports only where both name one; "null" and texts that do not parse never match.
bool originMatchesHost(std::string_view origin, std::string_view host);

}  // namespace vexo::access
