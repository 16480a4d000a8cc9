#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace vexo::access {

enum class AccountError {
  InvalidToken,  // a "JWT" cookie whose token is forged, expired or names no account now
};

// The account a request acts for: the guest ("") when it carries no token, else the account its
// "JWT" cookie names. The filter asks once and keeps the answer on the exchange (account()).
std::expected<std::string, AccountError> requestAccount(const http::Exchange& ex);

// The account's mask for a path value: the mask of the top directory of the path the value names
// once its dot segments are clamped, so that "x/../docs/a" is judged by "docs" as the file server
// and the file operations resolve it. The filter, the listing and the directory download judge
// by this alone.
std::string pathMask(std::string_view account, std::string_view value);

}  // namespace vexo::access
