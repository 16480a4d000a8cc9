#include "access/session_handlers.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "access/authority.hpp"
#include "access/json_error.hpp"
#include "access/login_throttle.hpp"
#include "access/request_account.hpp"
#include "access/session_cookies.hpp"
#include "core/limits.hpp"
#include "core/text.hpp"
#include "core/url_text.hpp"
#include "http/cookies.hpp"
#include "http/form_reader.hpp"

namespace vexo::access {

namespace {

namespace bhttp = boost::beast::http;
using Clock = LoginThrottle::Clock;

enum class Turn { Came, Left, TooLate };

// Waits, with the body unread, until the attempt's turn comes. Whatever ends the wait otherwise
// (the client leaves, the server stops, the wait grows too long) ends it at once.
asio::awaitable<Turn> awaitTurn(http::Exchange& ex, LoginThrottle& throttle,
                                LoginThrottle::Ticket ticket, Clock::time_point admitted) {
  auto next = throttle.waitUntil(ticket, Clock::now());
  if (!next) co_return Turn::Came;
  // Shared with the callbacks below, which may run after this coroutine has gone.
  struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    bool left = false;
  };
  auto executor = ex.executor();
  auto waiter = std::make_shared<Waiter>(executor);
  auto watch = ex.watchPeer([waiter] {
    waiter->left = true;
    waiter->timer.cancel();
  });
  // Waiting blind, a slot could outlive its client: refuse instead.
  if (!watch) co_return Turn::TooLate;
  throttle.onChange(
      ticket, [waiter, executor] { asio::post(executor, [waiter] { waiter->timer.cancel(); }); });
  const auto deadline = admitted + limits::kLoginMaxWait;
  for (;;) {
    // The callbacks run on this executor, so none slips in between the look and the wait.
    if (waiter->left) co_return Turn::Left;
    auto now = Clock::now();
    next = throttle.waitUntil(ticket, now);
    if (!next) co_return Turn::Came;
    if (now >= deadline) co_return Turn::TooLate;
    waiter->timer.expires_at(std::min(*next, deadline));
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void refuseForNow(http::Exchange& ex, http::stock::Answer answer, Clock::duration retryAfter) {
  ex.refuse(answer);
  auto seconds = std::chrono::ceil<std::chrono::seconds>(retryAfter).count();
  ex.refusal()->set(bhttp::field::retry_after, std::to_string(std::max<long long>(seconds, 1)));
}

// One password check's place in the throttle: it leaves the throttle on every way out unless
// judged.
class Attempt {
 public:
  Attempt(LoginThrottle& throttle, LoginThrottle::Ticket ticket)
      : throttle_(throttle), ticket_(ticket) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt() {
    if (!judged_) throttle_.left(ticket_);
  }
  // Checks the password, counting a failure against the address and the account name, and a
  // success for that account alone.
  AccountCheck judge(const std::string& user, const std::string& password) {
    judged_ = true;
    const AccountCheck check = authority().checkAccount(user, password);
    if (check == AccountCheck::UnknownAccount) throttle_.failed(ticket_, "");
    if (check == AccountCheck::WrongPassword) throttle_.failed(ticket_, user);
    if (check == AccountCheck::Match) throttle_.succeeded(ticket_, user);
    return check;
  }

 private:
  LoginThrottle& throttle_;
  LoginThrottle::Ticket ticket_;
  bool judged_ = false;
};

// Guessing from one address slows down after a few failures; the answers stay the same. Waits
// for the attempt's turn; nullptr once the refusal is answered.
asio::awaitable<std::unique_ptr<Attempt>> takeTurn(http::Exchange& ex) {
  auto& throttle = loginThrottle();
  const std::string client(ex.clientAddress());
  const auto admitted = Clock::now();
  auto admission = throttle.admit(client, admitted);
  if (!admission.ticket) {
    refuseForNow(ex, http::stock::tooManyRequests, admission.retryAfter);
    co_return nullptr;
  }
  auto attempt = std::make_unique<Attempt>(throttle, admission.ticket);
  const Turn turn = co_await awaitTurn(ex, throttle, admission.ticket, admitted);
  if (turn == Turn::Left) {
    // The client has gone, or the server stops: nobody waits for a judgement.
    refuseForNow(ex, http::stock::serviceUnavailable, std::chrono::seconds(1));
    co_return nullptr;
  }
  if (turn == Turn::TooLate) {
    refuseForNow(ex, http::stock::tooManyRequests, limits::kLoginMaxDelay);
    co_return nullptr;
  }
  co_return attempt;
}

}  // namespace

asio::awaitable<void> login(http::Exchange& ex) {
  auto& res = ex.response();
  // The body is read only once the attempt's turn has come, so a waiting attempt holds no form.
  auto attempt = co_await takeTurn(ex);
  if (!attempt) co_return;

  const http::FormOptions options;
  auto form = co_await http::readForm(ex, options);
  std::string user = form->value("user");
  std::string pwd = form->value("pwd");
  if (user.empty() || pwd.empty()) {
    stock::invalidParameter(res);
    co_return;
  }
  switch (attempt->judge(user, pwd)) {
    case AccountCheck::UnknownAccount:
      stock::unknownUser(res);
      co_return;
    case AccountCheck::WrongPassword:
      stock::wrongPassword(res);
      co_return;
    case AccountCheck::Match:
      break;
  }
  std::time_t now = std::time(nullptr);
  std::string token = authority().createToken(user);
  if (token.empty()) {
    stock::internalError(res);
    co_return;
  }
  std::time_t expires = addCalendarYearsLocal(now, 1);
  res.add("Set-Cookie", loginCookie("JWT", token, expires, true));
  // Percent-encoded so that every name survives the cookie (the page decodes it); plain ASCII
  // names keep their bytes.
  res.add("Set-Cookie", loginCookie("user", core::escapeComponent(user), expires, false));
  res.status = bhttp::status::created;
}

std::optional<std::pair<std::string, std::string>> basicCredentials(std::string_view header) {
  if (header.size() < 6 || !core::equalsIgnoringCase(header.substr(0, 6), "Basic ")) return {};
  std::string_view encoded = header.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  std::string decoded;
  unsigned bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (char c : encoded) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else if (c == '=') {
      ++padding;
      continue;
    } else {
      return {};
    }
    if (padding > 0) return {};  // data after the padding
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return {};
  return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

asio::awaitable<std::optional<std::string>> basicSignIn(http::Exchange& ex, std::string user,
                                                        std::string password) {
  auto attempt = co_await takeTurn(ex);
  if (!attempt) co_return std::nullopt;
  // An empty name is the guest's, who has no password to guess.
  if (user.empty()) co_return std::nullopt;
  if (attempt->judge(user, password) != AccountCheck::Match) co_return std::nullopt;
  co_return user;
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
