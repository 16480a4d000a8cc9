#include "access/request_account.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "access/authority.hpp"

namespace vexo::access {
namespace {

namespace asio = boost::asio;

// Only the request head is read; the body and stream are never touched.
class NoBodyTransport : public http::Transport {
 public:
  asio::awaitable<std::expected<std::size_t, http::error_code>> readBody(std::span<char>) override {
    co_return std::size_t{0};
  }
  // No `override`: this member may leave the transport interface; it overrides while it is there.
  bool bodyDone() const { return true; }
  asio::awaitable<http::error_code> beginStream(http::Response&) override {
    co_return http::error_code{};
  }
  asio::awaitable<http::error_code> writeStream(std::span<const char>) override {
    co_return http::error_code{};
  }
  asio::awaitable<http::error_code> endStream() override { co_return http::error_code{}; }
  asio::any_io_executor executor() override { return io_.get_executor(); }

 private:
  asio::io_context io_;
};

template <class Read>
auto withCookies(const std::vector<std::string>& cookieHeaders, Read read) {
  http::Exchange::Head head;
  for (const auto& value : cookieHeaders) head.insert(boost::beast::http::field::cookie, value);
  NoBodyTransport transport;
  http::Exchange exchange(head, "/", "", "127.0.0.1:5000", transport);
  return read(exchange);
}

TEST(RequestAccountTest, GuestAccountOrInvalidToken) {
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

TEST(RequestAccountTest, CookieHeadersJoinInOrder) {
  EXPECT_EQ(withCookies({}, requestCookies), "");
  EXPECT_EQ(withCookies({"a=1", "b=2; c=3"}, requestCookies), "a=1; b=2; c=3");
}

}  // namespace
}  // namespace vexo::access
