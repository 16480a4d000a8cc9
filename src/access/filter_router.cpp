#include "access/filter_router.hpp"

#include <algorithm>
#include <iostream>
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

// A write sent by a page of another site: the browser says so in "Sec-Fetch-Site", and its word
// holds (behind a proxy, the origin it names need not match the "Host" that reaches us); older
// browsers name the page's origin in "Origin". Clients that send neither (scripts) are not pages.
bool isCrossSiteWrite(const http::Exchange& ex) {
  std::string_view method = ex.methodText();
  if (method != "POST" && method != "DELETE") return false;
  const auto& head = ex.head();
  if (auto site = head.find("Sec-Fetch-Site"); site != head.end()) {
    std::string_view value = site->value();
    return value != "same-origin" && value != "none";
  }
  if (auto origin = head.find(bhttp::field::origin); origin != head.end())
    return !originMatchesHost(origin->value(), ex.header("Host"));
  return false;
}

// The console hears of a refused name, so that the owner learns which setting admits it.
void reportRefusedHost(std::string_view host, const std::string& client) {
  static RefusedHostLog log;
  auto parts = splitHostPort(host);
  std::string name = normalHostName(parts ? parts->host : host);
  if (auto report = log.note(name, RefusedHostLog::Clock::now()))
    std::cerr << refusedHostLine(name, client, acceptedHosts().setting, report->unshown)
              << std::flush;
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
  auto originParts = splitHostPort(origin.substr(sep + 3));
  auto hostParts = splitHostPort(host);
  if (!originParts || !hostParts) return false;
  // A proxy in front of us (TLS on 443, or any port) passes the name and often drops the port:
  // ports count only where both name one.
  if (originParts->port && hostParts->port && *originParts->port != *hostParts->port) return false;
  return core::equalsIgnoringCase(normalHostName(originParts->host),
                                  normalHostName(hostParts->host));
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
      host != ex.head().end() && !isAcceptedHost(host->value(), acceptedHosts())) {
    reportRefusedHost(host->value(), client);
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
      http::FormOptions options = rule->path.carriesFile
                                      ? http::fileFormOptions(settings().sharedDir, ex.limits())
                                      : http::FormOptions{};
      if (rule->path.carriesText) options.maxBodyBytes = limits::kMaxTextFormBytes;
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
