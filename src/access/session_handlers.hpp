#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/exchange.hpp"
#include "http/response.hpp"

namespace vexo::access {

namespace asio = boost::asio;

// POST /session: checks the form values "user" and "pwd" and answers 201 with the cookies "JWT"
// (the session token) and "user", or a JSON error.
asio::awaitable<void> login(http::Exchange& ex);

// DELETE /session: answers 200 with the clearing headers of addLogoutCookies.
asio::awaitable<void> logout(http::Exchange& ex);

// The account name and password of an "Authorization: Basic ..." header value; nullopt for
// another scheme or a value that does not decode to "name:password".
std::optional<std::pair<std::string, std::string>> basicCredentials(std::string_view header);

// Signs a request in with HTTP Basic credentials, through the same login throttle as the page's
// form: the account, or nullopt when the name or password is wrong (the caller challenges) or
// the throttle refused the attempt (then ex.refusal() is set).
asio::awaitable<std::optional<std::string>> basicSignIn(http::Exchange& ex, std::string user,
                                                        std::string password);

// For each of the cookies "JWT" and "user" that the request carries, a Set-Cookie header that
// tells the browser to drop it.
void addLogoutCookies(const http::Exchange& ex, http::Response& res);

}  // namespace vexo::access
