#include "access/request_account.hpp"

#include "access/authority.hpp"
#include "access/session_cookies.hpp"

namespace vexo::access {

std::expected<std::string, AccountError> requestAccount(const http::Exchange& ex) {
  const std::string token = getTokenFromCookies(ex);
  if (token.empty()) return std::string();
  std::string account = authority().getAccountFromToken(token);
  if (account.empty()) return std::unexpected(AccountError::InvalidToken);
  return account;
}

}  // namespace vexo::access
