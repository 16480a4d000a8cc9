#include "http/cookies.hpp"

#include "http/http_date.hpp"

#include <array>
#include <cstdio>

namespace vexo::http {

namespace {

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool allowedInCookieValue(unsigned char c) {
  return c >= 0x20 && c <= 0x7E && c != '"' && c != ';' && c != '\\';
}

// A blank or a comma is allowed by RFC 6265 only inside a quoted value, as browsers expect it.
std::string cookieValue(std::string_view raw) {
  std::string value = sanitizeCookieValue(raw);
  if (value.find_first_of(" ,") != std::string::npos) return '"' + value + '"';
  return value;
}

}  // namespace

std::optional<std::string> findCookie(std::string_view cookieHeader, std::string_view name) {
  while (!cookieHeader.empty()) {
    std::size_t end = cookieHeader.find(';');
    std::string_view pair = cookieHeader.substr(0, end);
    cookieHeader =
        end == std::string_view::npos ? std::string_view{} : cookieHeader.substr(end + 1);

    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trimBlanks(pair.substr(0, eq)) != name) continue;
    std::string_view value = trimBlanks(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

std::string getTokenFromCookies(const Exchange& ex) {
  std::string joined;
  for (const auto& field : ex.head()) {
    if (field.name() != boost::beast::http::field::cookie) continue;
    if (!joined.empty()) joined += "; ";
    joined += field.value();
  }
  return findCookie(joined, "JWT").value_or("");
}

std::string sanitizeCookieValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (allowedInCookieValue(static_cast<unsigned char>(c))) out += c;
  return out;
}

std::string httpDateGmt(std::time_t moment) {
  // Whole seconds: a nanosecond clock would overflow for moments past 2262.
  return formatHttpDate(Seconds{std::chrono::seconds{moment}});
}

std::time_t addCalendarYearsLocal(std::time_t moment, int years) {
  std::tm local{};
  if (localtime_r(&moment, &local) == nullptr) return moment;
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
  cookie += httpDateGmt(expires);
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

}  // namespace vexo::http
