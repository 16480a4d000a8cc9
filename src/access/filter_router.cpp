#include "access/filter_router.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <optional>
#include <string>

#include "access/address_lists.hpp"
#include "access/authority.hpp"
#include "access/host_names.hpp"
#include "access/session_handlers.hpp"
#include "access/shared_path.hpp"
#include "core/settings.hpp"
#include "http/cookies.hpp"
#include "http/form_reader.hpp"
#include "http/response_error.hpp"
#include "http/url_text.hpp"

namespace vexo::access {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kNoPrivilege = "has no privilege";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

bool isWritePath(std::string_view path) {
  return startsWith(path, "/do") || startsWith(path, "/upload") || startsWith(path, "/newtext");
}

bool allowsWriting(std::string_view mask) {
  for (char c : mask)
    if (c == 'W' || c == 'w') return true;
  return false;
}

// Whether any entry of the account's rule set allows writing; an account without a rule set
// may write nowhere.
bool mayWriteSomewhere(std::string_view account) {
  const auto& rules = authority().rules;
  auto ruleSet = rules.find(std::string(account));
  if (ruleSet == rules.end()) return false;
  for (const auto& [dir, mask] : ruleSet->second)
    if (allowsWriting(mask)) return true;
  return false;
}

// A write sent by a page of another site: the browser says so in "Sec-Fetch-Site", or older
// browsers name the page's origin in "Origin". Clients that send neither (scripts) are not pages.
bool isCrossSiteWrite(const http::Exchange& ex) {
  std::string_view method = ex.methodText();
  if (method != "POST" && method != "DELETE") return false;
  const auto& head = ex.head();
  if (auto site = head.find("Sec-Fetch-Site"); site != head.end()) {
    std::string_view value = site->value();
    if (value != "same-origin" && value != "none") return true;
  }
  if (auto origin = head.find(bhttp::field::origin); origin != head.end())
    return !originMatchesHost(origin->value(), ex.header("Host"));
  return false;
}

// The path value whose top directory decides, by the first prefix that matches.
std::string valueForTopDirectory(const http::Exchange& ex, const http::Form* form) {
  const std::string& path = ex.path();
  auto decoded = [](std::string value) { return http::queryUnescape(value).value_or(""); };
  if (startsWith(path, "/do")) {
    std::string value = form->value("filepath");
    std::string_view method = ex.methodText();
    return method == "POST" || method == "DELETE" ? decoded(std::move(value)) : value;
  }
  if (startsWith(path, "/exist")) return form->value("file");
  if (startsWith(path, "/shared")) {
    std::string value = path;
    value.erase(value.find("shared"), 6);
    return value;
  }
  if (startsWith(path, "/upload")) return decoded(form->value("folder"));
  if (startsWith(path, "/newtext")) return decoded(form->value("filepath"));
  return "/";
}

bool hasDotSegment(std::string_view path) {
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, end - pos);
    if (part == "." || part == "..") return true;
    pos = end + 1;
  }
  return false;
}

enum class Need { Nothing, Read, Write };

// What the method rules ask of the mask for this request.
Need maskNeed(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD")  // HEAD is answered wherever GET is
    return !startsWith(path, "/do") && (startsWith(path, "/exist") || startsWith(path, "/shared"))
               ? Need::Read
               : Need::Nothing;
  if (method == "POST") return isWritePath(path) ? Need::Write : Need::Nothing;
  if (method == "DELETE") return startsWith(path, "/do") ? Need::Write : Need::Nothing;
  return Need::Nothing;
}

}  // namespace

bool originMatchesHost(std::string_view origin, std::string_view host) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and the like
  std::string_view scheme = origin.substr(0, sep);
  auto originParts = splitHostPort(origin.substr(sep + 3));
  auto hostParts = splitHostPort(host);
  if (!originParts || !hostParts) return false;

  std::optional<unsigned> originPort = originParts->port;
  if (!originPort) {
    if (boost::beast::iequals(scheme, "http"))
      originPort = 80;
    else if (boost::beast::iequals(scheme, "https"))
      originPort = 443;
    else
      return false;
  }
  // This server speaks plain HTTP, so a Host without a port means port 80.
  unsigned hostPort = hostParts->port.value_or(80);
  return boost::beast::iequals(originParts->host, hostParts->host) && *originPort == hostPort;
}

asio::awaitable<void> filterRouter::serve(http::Exchange& ex) const {
  auto& res = ex.response();
  const std::string& path = ex.path();
  std::string_view remote = ex.remoteAddress();
  std::string client(remote.substr(0, remote.find(':')));

  if (!isAddressAllowed(addressLists(), client)) {
    res.plainError(bhttp::status::forbidden, "Forbidden");
    co_return;
  }
  if (ex.version() >= 11 && ex.head().count(bhttp::field::host) != 1) {
    res.plainError(bhttp::status::bad_request, "400 Bad Request");
    co_return;
  }
  if (auto host = ex.head().find(bhttp::field::host);
      host != ex.head().end() && !isAcceptedHost(host->value(), settings().hostNames)) {
    res.plainError(bhttp::status::forbidden,
                   "Forbidden: this server does not answer to that host name; list it in "
                   "VEXO_HOSTS to allow it");
    co_return;
  }
  if (isCrossSiteWrite(ex)) {
    http::responseError(res, bhttp::status::forbidden, kNoPrivilege);
    co_return;
  }
  if (startsWith(path, "/session") || path == "/" || startsWith(path, "/asset")) {
    co_await router->serve(ex);
    co_return;
  }

  std::string account;  // the guest without a token
  if (std::string token = http::getTokenFromCookies(ex); !token.empty()) {
    account = authority().getAccountFromToken(token);
    if (account.empty()) {
      addLogoutCookies(ex, res);
      http::responseError(res, bhttp::status::unauthorized, "invalid token");
      co_return;
    }
  }

  std::string_view method = ex.methodText();
  Need need = maskNeed(method, path);
  if (need == Need::Write && !mayWriteSomewhere(account)) {
    // Refused before the body is read, so a caller who may write nowhere cannot make us store it.
    http::responseError(res, bhttp::status::forbidden, kNoPrivilege);
    co_return;
  }
  if (need != Need::Nothing) {
    std::shared_ptr<http::Form> form;
    if (!startsWith(path, "/shared")) {
      // Only an upload carries a file; its parts spill onto the shared directory's file system,
      // where it ends up. Other bodies are small forms.
      const http::FormOptions options = startsWith(path, "/upload")
                                            ? http::fileFormOptions(settings().sharedDir)
                                            : http::FormOptions{.spillDir = settings().sharedDir};
      form = co_await http::readForm(ex, options);
    }
    std::string value = valueForTopDirectory(ex, form.get());
    // The mask depends on the first segment only; without dot segments that is the value's own.
    std::string resolved;
    std::string_view checked = value;
    if (hasDotSegment(value)) checked = resolved = joinSegments("/", resolveSegments(value));
    std::string mask = authority().getAccessMask(account, checked);
    if (need == Need::Read && mask.empty()) {
      if (startsWith(path, "/exist")) {
        res.status = bhttp::status::forbidden;
      } else {
        http::responseError(res, bhttp::status::forbidden, kNoPrivilege);
      }
      co_return;
    }
    if (need == Need::Write && !allowsWriting(mask)) {
      http::responseError(res, bhttp::status::forbidden, kNoPrivilege);
      co_return;
    }
  }
  co_await router->serve(ex);
}

}  // namespace vexo::access
