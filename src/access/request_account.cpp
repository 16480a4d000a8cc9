#include "access/request_account.hpp"

#include "access/authority.hpp"
#include "http/cookies.hpp"

namespace vexo::access {

std::expected<std::string, AccountError> requestAccount(const http::Exchange& ex) {
  const std::string token = http::getTokenFromCookies(ex);
  if (token.empty()) return std::string();
  std::string account = authority().getAccountFromToken(token);
  if (account.empty()) return std::unexpected(AccountError::InvalidToken);
  return account;
}

std::string requestCookies(const http::Exchange& ex) {
  std::string joined;
  for (const auto& field : ex.head()) {
    if (field.name() != boost::beast::http::field::cookie) continue;
    if (!joined.empty()) joined += "; ";
    joined += field.value();
  }
  return joined;
}

}  // namespace vexo::access
