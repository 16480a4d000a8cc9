#include "access/filter_router.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <span>
#include <string>

#include "access/address_lists.hpp"
#include "access/authority.hpp"
#include "access/host_names.hpp"
#include "access/json_error.hpp"
#include "access/request_account.hpp"
#include "access/session_handlers.hpp"
#include "core/limits.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "http/form_reader.hpp"

namespace vexo::access {

namespace {

namespace bhttp = boost::beast::http;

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

// Methods that only read: a page of another site may send them, as links and images do. Every
// other method changes something, whatever method a later route adds.
bool isSafeMethod(std::string_view method) {
  for (std::string_view safe : {"GET", "HEAD", "OPTIONS", "TRACE", "PROPFIND", "REPORT", "SEARCH"})
    if (method == safe) return true;
  return false;
}

// A change sent by a page of another site: the browser says so in "Sec-Fetch-Site", and its word
// holds (behind a proxy, the origin it names need not match the "Host" that reaches us); older
// browsers name the page's origin in "Origin". Clients that send neither (scripts) are not pages.
bool isCrossSiteWrite(const http::Exchange& ex) {
  if (isSafeMethod(ex.methodText())) return false;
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
void reportRefusedHost(std::string_view host, std::string_view client) {
  static RefusedHostLog log;
  auto parts = splitHostPort(host);
  std::string name = normalHostName(parts ? parts->host : host);
  if (auto report = log.note(name, RefusedHostLog::Clock::now()))
    std::cerr << refusedHostLine(name, std::string(client), acceptedHosts().setting,
                                 report->unshown)
              << std::flush;
}

enum class Admission { Refused, Free, Admitted };

// Judges what the head alone tells: the client's address, the host it asks for and where a change
// comes from. Answers what it refuses.
Admission admit(http::Exchange& ex, const RouteTable& table) {
  auto& res = ex.response();
  std::string_view remote = ex.remoteAddress();
  std::string_view client = remote.substr(0, remote.find(':'));

  if (!isAddressAllowed(addressLists(), std::string(client))) {
    stock::addressRefused(res);
    return Admission::Refused;
  }
  if (ex.version() >= 11 && ex.head().count(bhttp::field::host) != 1) {
    http::stock::badRequest(res);
    return Admission::Refused;
  }
  if (auto host = ex.head().find(bhttp::field::host);
      host != ex.head().end() && !isAcceptedHostRemembered(host->value(), acceptedHosts())) {
    reportRefusedHost(host->value(), client);
    stock::hostRefused(res);
    return Admission::Refused;
  }
  if (isCrossSiteWrite(ex)) {
    stock::noPrivilege(res);
    return Admission::Refused;
  }
  if (table.isFree(ex.path())) return Admission::Free;
  return Admission::Admitted;
}

// Asks the client to sign in with HTTP Basic.
void challenge(http::Response& res) {
  res.plainError(bhttp::status::unauthorized, "401 Unauthorized");
  res.set(bhttp::field::www_authenticate, "Basic realm=\"Vexo\", charset=\"UTF-8\"");
}

// Finds the account the request acts for: its session, or on rows that take them, HTTP Basic
// credentials sent with it (which speak for themselves; the cookie is the page's). Keeps it on
// the exchange; false when the refusal has been answered.
asio::awaitable<bool> signIn(http::Exchange& ex, const Route* rule) {
  auto& res = ex.response();
  if (rule && rule->basicSignIn) {
    if (auto basic = basicCredentials(ex.header("Authorization"))) {
      auto signedIn = co_await basicSignIn(ex, basic->first, basic->second);
      if (!signedIn) {
        if (!ex.refusal()) challenge(res);
        co_return false;
      }
      ex.setAccount(std::move(*signedIn));
      co_return true;
    }
  }
  auto found = requestAccount(ex);
  if (!found) {
    addLogoutCookies(ex, res);
    stock::invalidToken(res);
    co_return false;
  }
  ex.setAccount(std::move(*found));
  co_return true;
}

// Judges an admitted request by the masks its row asks for: true when it may go on to its
// handler, else the refusal is answered.
asio::awaitable<bool> judgeMask(http::Exchange& ex, const Route* rule) {
  auto& res = ex.response();
  const Check check = rule ? rule->check : Check::Session;
  if (check != Check::Read && check != Check::Write) co_return true;
  const std::string& account = ex.account();
  // A guest refused where a sign-in could help is asked for one, when the client can answer.
  auto refuse = [&] {
    if (rule->basicSignIn && account.empty()) {
      challenge(res);
    } else {
      stock::noPrivilege(res);
    }
  };
  if (check == Check::Write && !mayWriteSomewhere(account)) {
    // Refused before the body is read, so a caller who may write nowhere cannot make us store it.
    refuse();
    co_return false;
  }
  std::shared_ptr<http::Form> form;
  auto field = std::ranges::find(rule->paths, PathValue::From::FormField, &PathValue::from);
  if (field != rule->paths.end()) {
    // Only an upload carries a file; its parts spill, unnamed, onto the shared directory's file
    // system where it can, to be linked into place. Other bodies are small forms.
    http::FormOptions options =
        field->carriesFile ? http::fileFormOptions(settings().sharedDir, ex.limits())
                           : http::FormOptions{};
    if (field->carriesText) options.maxBodyBytes = limits::kMaxTextFormBytes;
    form = co_await http::readForm(ex, options);
  }
  static constexpr PathValue kRoot{};
  std::span<const PathValue> values = rule->paths;
  if (values.empty()) values = {&kRoot, 1};
  for (const PathValue& value : values) {
    auto named = RouteTable::pathValue(*rule, value, ex.path(), form.get(),
                                       ex.header("Destination"));
    if (!named) continue;  // names no path of ours: the handler refuses it
    std::string mask = pathMask(account, *named);
    if (check == Check::Write && !value.readingOnly) {
      if (allowsWriting(mask)) continue;
      refuse();
      co_return false;
    }
    if (!mask.empty()) continue;
    if (rule->refusal == Refusal::StatusOnly) {
      stock::bareForbidden(res);
    } else {
      refuse();
    }
    co_return false;
  }
  co_return true;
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
  // Not a switch: GCC 12 miscompiles a co_await inside a switch on a call here (it crashes).
  const Admission admission = admit(ex, *router);
  if (admission == Admission::Refused) co_return;
  if (admission == Admission::Admitted) {
    const Route* rule = router->ruleFor(ex.methodText(), ex.path());
    if (!co_await signIn(ex, rule)) co_return;
    if (!co_await judgeMask(ex, rule)) co_return;
  }
  co_await router->serve(ex);
}

}  // namespace vexo::access
