#include "access/session_handlers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <string>

#include "access/authority.hpp"
#include "access/json_error.hpp"
#include "access/login_throttle.hpp"
#include "access/request_account.hpp"
#include "access/session_cookies.hpp"
#include "core/url_text.hpp"
#include "http/cookies.hpp"
#include "http/form_reader.hpp"

namespace vexo::access {

namespace {

namespace bhttp = boost::beast::http;

}  // namespace

asio::awaitable<void> login(http::Exchange& ex) {
  const http::FormOptions options;
  auto form = co_await http::readForm(ex, options);
  auto& res = ex.response();
  std::string user = form->value("user");
  std::string pwd = form->value("pwd");
  if (user.empty() || pwd.empty()) {
    responseError(res, bhttp::status::bad_request, "invalid parameter");
    co_return;
  }
  // Guessing from one address slows down after a few failures; the answers stay the same.
  std::string_view remote = ex.remoteAddress();
  const std::string client(remote.substr(0, remote.find(':')));
  auto& throttle = loginThrottle();
  auto slot = throttle.admit(client, LoginThrottle::Clock::now());
  if (slot > LoginThrottle::Clock::now()) {
    asio::steady_timer wait(ex.executor(), slot);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  switch (authority().checkAccount(user, pwd)) {
    case AccountCheck::UnknownAccount:
      responseError(res, bhttp::status::not_found, "user doesn't exist");
      co_return;
    case AccountCheck::WrongPassword:
      responseError(res, bhttp::status::not_found, "wrong password");
      co_return;
    case AccountCheck::Match:
      throttle.succeeded(client);
      break;
  }
  std::time_t now = std::time(nullptr);
  std::string token = authority().createToken(user);
  if (token.empty()) {
    responseError(res, bhttp::status::internal_server_error, "internal server error");
    co_return;
  }
  std::time_t expires = addCalendarYearsLocal(now, 1);
  res.add("Set-Cookie", loginCookie("JWT", token, expires, true));
  // Percent-encoded so that every name survives the cookie (the page decodes it); plain ASCII
  // names keep their bytes.
  res.add("Set-Cookie", loginCookie("user", core::escapeComponent(user), expires, false));
  res.status = bhttp::status::created;
}

asio::awaitable<void> logout(http::Exchange& ex) {
  addLogoutCookies(ex, ex.response());
  ex.response().status = bhttp::status::ok;
  co_return;
}

void addLogoutCookies(const http::Exchange& ex, http::Response& res) {
  std::string cookies = http::requestCookies(ex);
  for (std::string_view name : {"JWT", "user"})
    if (auto value = http::findCookie(cookies, name))
      res.add("Set-Cookie", clearingCookie(name, *value));
}

}  // namespace vexo::access
