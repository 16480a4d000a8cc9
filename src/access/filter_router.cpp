#include "access/filter_router.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "access/address_lists.hpp"
#include "access/authority.hpp"
#include "access/host_names.hpp"
#include "access/json_error.hpp"
#include "access/request_account.hpp"
#include "access/session_handlers.hpp"
#include "core/request_path.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "http/form_reader.hpp"

namespace vexo::access {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kNoPrivilege = "has no privilege";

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

bool hasDotSegment(std::string_view path) {
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, end - pos);
    if (part == "." || part == "..") return true;
    pos = end + 1;
  }
  return false;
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
    if (core::equalsIgnoringCase(scheme, "http"))
      originPort = 80;
    else if (core::equalsIgnoringCase(scheme, "https"))
      originPort = 443;
    else
      return false;
  }
  // This server speaks plain HTTP, so a Host without a port means port 80.
  unsigned hostPort = hostParts->port.value_or(80);
  return core::equalsIgnoringCase(originParts->host, hostParts->host) && *originPort == hostPort;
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
    responseError(res, bhttp::status::forbidden, kNoPrivilege);
    co_return;
  }
  if (router->isFree(path)) {
    co_await router->serve(ex);
    co_return;
  }

  auto found = requestAccount(ex);
  if (!found) {
    addLogoutCookies(ex, res);
    responseError(res, bhttp::status::unauthorized, "invalid token");
    co_return;
  }
  const std::string& account = *found;

  const Route* rule = router->ruleFor(ex.methodText(), path);
  const Check check = rule ? rule->check : Check::Session;
  if (check == Check::Write && !mayWriteSomewhere(account)) {
    // Refused before the body is read, so a caller who may write nowhere cannot make us store it.
    responseError(res, bhttp::status::forbidden, kNoPrivilege);
    co_return;
  }
  if (check == Check::Read || check == Check::Write) {
    std::shared_ptr<http::Form> form;
    if (rule->path.from == PathValue::From::FormField) {
      // Only an upload carries a file; its parts spill, unnamed, onto the shared directory's
      // file system where it can, to be linked into place. Other bodies are small forms.
      const http::FormOptions options = rule->path.carriesFile
                                            ? http::fileFormOptions(settings().sharedDir)
                                            : http::FormOptions{};
      form = co_await http::readForm(ex, options);
    }
    std::string value = RouteTable::pathValue(*rule, path, form.get());
    // The mask depends on the first segment only; without dot segments that is the value's own.
    std::string resolved;
    std::string_view checked = value;
    if (hasDotSegment(value))
      checked = resolved = core::joinSegments("/", core::clampedSegments(value));
    std::string mask = authority().getAccessMask(account, checked);
    if (check == Check::Read && mask.empty()) {
      if (rule->refusal == Refusal::StatusOnly) {
        res.status = bhttp::status::forbidden;
      } else {
        responseError(res, bhttp::status::forbidden, kNoPrivilege);
      }
      co_return;
    }
    if (check == Check::Write && !allowsWriting(mask)) {
      responseError(res, bhttp::status::forbidden, kNoPrivilege);
      co_return;
    }
  }
  co_await router->serve(ex);
}

}  // namespace vexo::access
