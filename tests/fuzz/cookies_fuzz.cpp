// Cookie headers: finding a cookie never reads outside the header, and what the server writes
// into a Set-Cookie reads back as the sanitised value, whatever the value and the expiry.
#include "access/session_cookies.hpp"
#include "fuzz_input.hpp"
#include "http/cookies.hpp"

using namespace vexo;

namespace {

bool isCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c <= ' ' || c >= 0x7F ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view name = in.field();
  const std::time_t expires = static_cast<std::time_t>(in.number());
  const std::string_view text = in.rest();

  if (auto found = http::findCookie(text, name)) {
    fuzz::check(found->size() <= text.size(), "cookie longer than its header");
    fuzz::check(text.find(*found) != std::string_view::npos, "cookie value not from the header");
  }

  const std::string clean = http::sanitizeCookieValue(text);
  for (char c : clean)
    fuzz::check(c >= 0x20 && c <= 0x7E && c != '"' && c != ';' && c != '\\',
                "sanitised value keeps a byte a cookie cannot carry", clean);

  if (!isCookieName(name)) return 0;
  for (const std::string& written : {access::loginCookie(name, text, expires, expires % 2 == 0),
                                     access::clearingCookie(name, text)}) {
    // The pair ends at the first "; ", which a sanitised value cannot hold.
    const std::string pair = written.substr(0, written.find("; "));
    const auto back = http::findCookie(pair, name);
    fuzz::check(back.has_value(), "written cookie not found", written);
    fuzz::check(*back == clean, "cookie does not read back", written);
  }
  return 0;
}
