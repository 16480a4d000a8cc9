#include "access/session_cookies.hpp"

#include "core/calendar.hpp"
#include "http/cookies.hpp"
#include "http/http_date.hpp"

namespace vexo::access {

namespace {

// A blank or a comma is allowed by RFC 6265 only inside a quoted value, as browsers expect it.
std::string cookieValue(std::string_view raw) {
  std::string value = http::sanitizeCookieValue(raw);
  if (value.find_first_of(" ,") != std::string::npos) return '"' + value + '"';
  return value;
}

}  // namespace

std::string getTokenFromCookies(const http::Exchange& ex) {
  return http::requestCookie(ex, "JWT").value_or("");
}

std::time_t addCalendarYearsLocal(std::time_t moment, int years) {
  std::tm local{};
  if (!core::localParts(moment, local)) return moment;
  local.tm_year += years;
  local.tm_isdst = -1;  // the target date may lie in the other half of the daylight-saving year
  return std::mktime(&local);
}

std::string loginCookie(std::string_view name, std::string_view value, std::time_t expires,
                        bool httpOnly) {
  std::string cookie(name);
  cookie += '=';
  cookie += cookieValue(value);
  cookie += "; Path=/; Expires=";
  cookie += http::httpDateGmt(expires);
  if (httpOnly) cookie += "; HttpOnly";
  return cookie;
}

std::string clearingCookie(std::string_view name, std::string_view value) {
  std::string cookie(name);
  cookie += '=';
  cookie += cookieValue(value);
  cookie += "; Max-Age=0";
  return cookie;
}

}  // namespace vexo::access
