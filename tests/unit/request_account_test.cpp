/*
 * Checks how requestAccount turns Cookie headers into an account name, an empty name for a guest,
 * or InvalidToken. Tokens come from the shared authority, which the test changes and puts back,
 * and withCookies builds the exchange that carries them.
 */
#include "access/request_account.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/authority.hpp"
#include "fake_transport.hpp"

namespace vexo::access {
namespace {

template <class Read>
auto withCookies(const std::vector<std::string>& cookieHeaders, Read read) {
  http::Exchange::Head head;
  // insert keeps the fields already there, so every string becomes a Cookie header of its own.
  for (const auto& value : cookieHeaders) head.insert(boost::beast::http::field::cookie, value);
  vexo::testing::FakeTransport transport;
  http::Exchange exchange(head, "/", "", "127.0.0.1:5000", transport, ServerLimits{});
  return read(exchange);
}

TEST(RequestAccountTest, GuestAccountOrInvalidToken) {
  // This copy undoes the changes below; EXPECT_EQ does not leave the test on failure, so the
  // restoring line is still reached.
  const Authority saved = authority();
  authority().accounts["alice"] = "pw";
  const std::string alice = authority().createToken("alice");
  authority().accounts["bob"] = "pw";
  const std::string bob = authority().createToken("bob");
  authority().accounts.erase("bob");

  struct Case {
    std::vector<std::string> cookies;
    std::expected<std::string, AccountError> account;
  };
  const Case cases[] = {
      {{}, ""},
      {{"user=alice"}, ""},
      {{"JWT="}, ""},
      {{"user=alice", "JWT=" + alice}, "alice"},
      {{"JWT=not.a.token"}, std::unexpected(AccountError::InvalidToken)},
      {{"JWT=" + bob}, std::unexpected(AccountError::InvalidToken)},  // account removed since
  };
  for (const auto& c : cases)
    EXPECT_EQ(withCookies(c.cookies, requestAccount), c.account)
        << ::testing::PrintToString(c.cookies);
  authority() = saved;
}

}  // namespace
}  // namespace vexo::access
