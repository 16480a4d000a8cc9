#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace vexo::http {

// The value of the first cookie called `name` in a Cookie header text (several Cookie headers are
// joined with "; " by the caller), surrounding double quotes removed; std::nullopt when absent.
std::optional<std::string> findCookie(std::string_view cookieHeader, std::string_view name);

// The value of the request's first "JWT" cookie over all its Cookie headers; "" when there is none.
std::string getTokenFromCookies(const Exchange& ex);

// Drops the bytes a cookie value cannot carry: outside 0x20..0x7E, and '"', ';', '\'.
std::string sanitizeCookieValue(std::string_view value);

// The HTTP date of a moment, in GMT: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDateGmt(std::time_t moment);

// The same local date and time `years` calendar years on (29 February becomes 1 March).
std::time_t addCalendarYearsLocal(std::time_t moment, int years);

// "NAME=VALUE; Path=/; Expires=DATE", with "; HttpOnly" when asked. The value is sanitised and
// quoted when it holds a blank or a comma.
std::string loginCookie(std::string_view name, std::string_view value, std::time_t expires,
                        bool httpOnly);

// "NAME=VALUE; Max-Age=0": tells the browser to drop the cookie at once.
std::string clearingCookie(std::string_view name, std::string_view value);

}  // namespace vexo::http
