/*
 * Looks up cookies in a request's Cookie headers and strips unfit bytes from cookie values.
 * requestCookie has requestCookies join the headers, then findCookie walks the text pair by pair
 * and returns a copy, so the result does not depend on the temporary joined string.
 */
#include "http/cookies.hpp"

#include "http/header_text.hpp"

namespace vexo::http {

namespace {

bool allowedInCookieValue(unsigned char c) {
  return c >= 0x20 && c <= 0x7E && c != '"' && c != ';' && c != '\\';
}

}  // namespace

std::optional<std::string> findCookie(std::string_view cookieHeader, std::string_view name) {
  while (!cookieHeader.empty()) {
    std::size_t end = cookieHeader.find(';');
    std::string_view pair = cookieHeader.substr(0, end);
    // Moves on before the checks below, as their `continue` would otherwise see the same pair
    // forever.
    cookieHeader =
        end == std::string_view::npos ? std::string_view{} : cookieHeader.substr(end + 1);

    // Only the first '=' splits, so "a=b=c" gives the value "b=c".
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trimOws(pair.substr(0, eq)) != name) continue;
    std::string_view value = trimOws(pair.substr(eq + 1));
    // A lone quote is both front and back; the size check keeps it as the value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

std::string requestCookies(const Exchange& ex) {
  std::string joined;
  for (const auto& field : ex.head()) {
    if (field.name() != boost::beast::http::field::cookie) continue;
    if (!joined.empty()) joined += "; ";
    joined += field.value();
  }
  return joined;
}

std::optional<std::string> requestCookie(const Exchange& ex, std::string_view name) {
  return findCookie(requestCookies(ex), name);
}

std::string sanitizeCookieValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (allowedInCookieValue(static_cast<unsigned char>(c))) out += c;
  return out;
}

}  // namespace vexo::http
