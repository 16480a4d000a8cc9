#pragma once
#include <ctime>
#include <string>
#include <string_view>

#include "http/exchange.hpp"

// The cookies that carry a login: the session token in "JWT" and the account name in "user".
namespace vexo::access {

// The value of the request's first "JWT" cookie over all its Cookie headers; "" when there is none.
std::string getTokenFromCookies(const http::Exchange& ex);

// The same local date and time `years` calendar years on (29 February becomes 1 March).
std::time_t addCalendarYearsLocal(std::time_t moment, int years);

// "NAME=VALUE; Path=/; Expires=DATE", with "; HttpOnly" when asked. The value is sanitised and
// quoted when it holds a blank or a comma.
std::string loginCookie(std::string_view name, std::string_view value, std::time_t expires,
                        bool httpOnly);

// "NAME=VALUE; Max-Age=0": tells the browser to drop the cookie at once.
std::string clearingCookie(std::string_view name, std::string_view value);

}  // namespace vexo::access
