#pragma once
#include <boost/asio/awaitable.hpp>

#include "http/exchange.hpp"
#include "http/response.hpp"

namespace vexo::access {

namespace asio = boost::asio;

// POST /session: checks the form values "user" and "pwd" and answers 201 with the cookies "JWT"
// (the session token) and "user", or a JSON error.
asio::awaitable<void> login(http::Exchange& ex);

// DELETE /session: answers 200 with the clearing headers of addLogoutCookies.
asio::awaitable<void> logout(http::Exchange& ex);

// For each of the cookies "JWT" and "user" that the request carries, a Set-Cookie header that
// tells the browser to drop it.
void addLogoutCookies(const http::Exchange& ex, http::Response& res);

}  // namespace vexo::access
