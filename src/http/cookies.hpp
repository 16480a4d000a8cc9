#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace vexo::http {

// The value of the first cookie called `name` in a Cookie header text (several Cookie headers are
// joined with "; " by the caller), surrounding double quotes removed; std::nullopt when absent.
std::optional<std::string> findCookie(std::string_view cookieHeader, std::string_view name);

// Every Cookie header of the request joined with "; ", as one header would carry them.
std::string requestCookies(const Exchange& ex);

// The value of the request's first cookie called `name` over all its Cookie headers.
std::optional<std::string> requestCookie(const Exchange& ex, std::string_view name);

// Drops the bytes a cookie value cannot carry: outside 0x20..0x7E, and '"', ';', '\'.
std::string sanitizeCookieValue(std::string_view value);

}  // namespace vexo::http
