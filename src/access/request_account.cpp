/*
 * Finds the account behind a request's token and that account's access mask for a path, both
 * through authority(), adding the guest case for a missing token and the clamping of dot segments
 * before the lookup.
 */
#include "access/request_account.hpp"

#include <algorithm>

#include "access/authority.hpp"
#include "access/session_cookies.hpp"
#include "core/request_path.hpp"

namespace vexo::access {

namespace {

// Looks at whole segments, so "a/../b" has one and "a/..b" has none.
bool hasDotSegment(std::string_view path) {
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, end - pos);
    if (part == "." || part == "..") return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::expected<std::string, AccountError> requestAccount(const http::Exchange& ex) {
  const std::string token = getTokenFromCookies(ex);
  if (token.empty()) return std::string();
  std::string account = authority().getAccountFromToken(token);
  // A token without an account is reported as an error rather than treated as the guest.
  if (account.empty()) return std::unexpected(AccountError::InvalidToken);
  return account;
}

std::string pathMask(std::string_view account, std::string_view value) {
  // The mask depends on the first segment only; without dot segments that is the value's own.
  if (!hasDotSegment(value)) return authority().getAccessMask(account, value);
  return authority().getAccessMask(account, core::joinSegments("/", core::clampedSegments(value)));
}

}  // namespace vexo::access
