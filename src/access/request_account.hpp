#pragma once
#include <expected>
#include <string>

#include "http/exchange.hpp"

namespace vexo::access {

enum class AccountError {
  InvalidToken,  // a "JWT" cookie whose token is forged, expired or names no account now
};

// The account a request acts for: the guest ("") when it carries no token, else the account its
// "JWT" cookie names.
std::expected<std::string, AccountError> requestAccount(const http::Exchange& ex);

}  // namespace vexo::access
