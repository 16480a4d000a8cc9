/*
 * Decides which "Host" values are answered and words the console line for those refused.
 * acceptedHostNames builds the accepted set from the machine's name, the setting and names such as
 * hostsFileNames picks out; isAcceptedHost then strips the port from a request's host and tests
 * the name against that set. isAcceptedHostRemembered puts a per-thread memory in front of it, and
 * RefusedHostLog limits how often a refused name is reported. Accepted and requested names both
 * pass through normalHostName, so plain equality between them ignores letter case and one final
 * dot.
 */
#include "access/host_names.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/limits.hpp"
#include "core/socket_headers.hpp"
#include "core/text.hpp"

namespace vexo::access {

namespace {

// A DNS name is at most this long; a longer "Host" is shown cut.
constexpr std::size_t kMaxShownName = 253;

// Only spaces are cut: a host name list is typed on one line, and a tab or line break inside it
// names no host.
std::string_view trimSpaces(std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

// IPv6 counts only in brackets, as splitHostPort leaves it: "[::1]" is a literal, a bare "::1" is
// not.
bool isIpLiteral(const std::string& host) {
  unsigned char address[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
  return ::inet_pton(AF_INET, host.c_str(), address) == 1;
}

// Matches at a label boundary: with the suffix "local", "nas.local" is under it, but "xlocal" and
// ".local" are not. The length test also keeps the index of the dot in range.
bool isUnder(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() + 1 && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

// An address as 16 bytes (IPv4 as IPv4-mapped IPv6), so that every spelling compares alike.
std::optional<std::array<unsigned char, 16>> addressBytes(std::string_view text) {
  std::string address(text.substr(0, text.find('%')));  // "fe80::1%eth0"
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) return bytes;
  unsigned char v4[4];
  if (::inet_pton(AF_INET, address.c_str(), v4) != 1) return std::nullopt;
  // A parse that fails may still have written part of its output (Wine's does).
  bytes = {};
  bytes[10] = bytes[11] = 0xFF;
  std::memcpy(bytes.data() + 12, v4, 4);
  return bytes;
}

bool isLoopback(const std::array<unsigned char, 16>& bytes) {
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return !b; }) &&
                      bytes[10] == 0xFF && bytes[11] == 0xFF;
  return bytes == kV6Loopback || (mapped && bytes[12] == 127);
}

// Bytes that could make the console show something else than the name are written as escapes.
std::string shownName(std::string_view name) {
  std::string out;
  bool cut = name.size() > kMaxShownName;
  for (unsigned char c : name.substr(0, kMaxShownName)) {
    // The space is escaped too, so "a b" is shown as a\x20b. Escaping the backslash itself keeps a
    // name that contains the text \x20 distinct from an escaped space.
    if (c > 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      // Four characters and the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view text) {
  HostPort out;
  std::string_view portText;
  bool hasPort = false;
  // Brackets must be handled first, since an IPv6 address has colons of its own. They stay part of
  // the host, where isIpLiteral looks for them.
  if (text.starts_with("[")) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {
    // The first colon ends the name. A bare "::1" therefore has an empty host, and "fe80::1" a
    // port text of ":1"; both are refused below.
    std::size_t colon = text.find(':');
    out.host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = text.substr(colon + 1);
      hasPort = true;
    }
  }
  // These characters belong to other parts of a URL, so "user@nas" or "nas/path" is not taken for
  // a host.
  if (out.host.empty() || out.host.find_first_of("/?#@ ") != std::string_view::npos)
    return std::nullopt;
  if (hasPort && !portText.empty()) {  // "host:" stands for the default port
    // Five digits reach at most 99999, so the sum cannot overflow before the range check. "00080"
    // is read as 80, "000080" is refused.
    if (portText.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : portText) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    out.port = port;
  }
  return out;
}

std::string normalHostName(std::string_view name) {
  // One dot is dropped: "NAS.local." becomes "nas.local". A lone "." becomes empty, which callers
  // have to expect.
  if (name.ends_with('.')) name.remove_suffix(1);
  return core::lowerAscii(name);
}

AcceptedHosts acceptedHostNames(std::string_view machineName, std::string_view setting,
                                std::span<const std::string> hostsFileNames) {
  AcceptedHosts out;
  // Kept as typed apart from the outer spaces, because refusedHostLine repeats it with the refused
  // name appended.
  out.setting = std::string(trimSpaces(setting));
  std::string machine = normalHostName(trimSpaces(machineName));
  std::string label = machine.substr(0, machine.find('.'));
  if (label == "localhost") {
    // "localhost.evil.example" is anybody's to point here: such a name stands for itself alone.
    out.names.insert(machine);
  } else if (!label.empty()) {
    // These entries also match when more labels follow, unlike those in names, which must match
    // whole. For "nas.home.lan" both that name and "nas" are stored, so "nas.lan" is accepted as
    // well.
    out.machineNames.push_back(machine);
    if (label != machine) out.machineNames.push_back(label);
  }
  for (auto name : core::splitText(setting, ','))
    if (auto normal = normalHostName(trimSpaces(name)); !normal.empty())
      out.names.insert(std::move(normal));
  for (const auto& name : hostsFileNames)
    if (auto normal = normalHostName(name); !normal.empty()) out.names.insert(std::move(normal));
  return out;
}

std::vector<std::string> hostsFileNames(std::string_view text,
                                        std::span<const std::string> ownAddresses) {
  std::vector<std::array<unsigned char, 16>> own;
  for (const auto& address : ownAddresses)
    if (auto bytes = addressBytes(address)) own.push_back(*bytes);

  std::vector<std::string> names;
  while (!text.empty()) {
    std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // Steps over the line break as well; on a last line without one, the min keeps the count
    // within the text and the loop ends.
    text.remove_prefix(std::min(end + 1, text.size()));
    line = line.substr(0, line.find('#'));

    std::vector<std::string_view> fields;
    for (std::size_t pos = 0; pos < line.size();) {
      // "\r" counts as a separator, so files with CRLF line ends do not leave it stuck to the last
      // name.
      pos = line.find_first_not_of(" \t\r", pos);
      if (pos == std::string_view::npos) break;
      std::size_t stop = std::min(line.find_first_of(" \t\r", pos), line.size());
      fields.push_back(line.substr(pos, stop - pos));
      pos = stop;
    }
    if (fields.size() < 2) continue;
    auto address = addressBytes(fields.front());
    if (!address ||
        (!isLoopback(*address) && std::find(own.begin(), own.end(), *address) == own.end()))
      continue;
    for (std::size_t i = 1; i < fields.size(); ++i) names.push_back(normalHostName(fields[i]));
  }
  return names;
}

bool isAcceptedHost(std::string_view host, const AcceptedHosts& accepted) {
  auto parts = splitHostPort(host);
  if (!parts) return false;
  std::string name = normalHostName(parts->host);
  // A host of "." gets past splitHostPort but has no name left once its dot is dropped.
  if (name.empty()) return false;
  if (isIpLiteral(name) || name == "localhost" || accepted.names.contains(name)) return true;
  for (auto suffix : kPrivateSuffixes)
    if (isUnder(name, suffix)) return true;
  for (const auto& machine : accepted.machineNames) {
    if (name == machine) return true;
    // The dot must follow directly: the machine "nas" accepts "nas.lan" but not "nasty.lan".
    if (name.size() > machine.size() + 1 && name.starts_with(machine) &&
        name[machine.size()] == '.')
      return true;
  }
  return false;
}

// Counting starts at 1, so 0 can stand for "nothing remembered yet" in isAcceptedHostRemembered.
// The atomic gives sets made on different threads different numbers.
std::uint64_t AcceptedHosts::nextGeneration() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

bool isAcceptedHostRemembered(std::string_view host, const AcceptedHosts& accepted) {
  // A client names the same host in each of its requests: the last name accepted on this thread
  // is remembered with the set that accepted it.
  thread_local std::uint64_t generation = 0;
  thread_local std::string last;
  // Compares the raw header text, port and letter case included, so a hit skips all parsing.
  // Another spelling of the same host merely takes the full check.
  if (generation == accepted.generation && host == last) return true;
  // Refusals are not remembered: a refused host is judged anew on each request.
  if (!isAcceptedHost(host, accepted)) return false;
  if (host.size() <= 255) {  // no longer name is kept
    last.assign(host);
    generation = accepted.generation;
  }
  return true;
}

AcceptedHosts& acceptedHosts() {
  static AcceptedHosts hosts;
  return hosts;
}

// Returns a report when a line is due for this name, and nothing when it should stay silent.
std::optional<RefusedHostLog::Report> RefusedHostLog::note(std::string_view fullName,
                                                           Clock::time_point now) {
  // Names longer than any DNS name count as one: the table stays small whatever "Host" holds.
  std::string_view name = fullName.substr(0, kMaxShownName + 1);
  // Held to the end, as the table and the count of unshown refusals change together.
  std::lock_guard lock(mutex_);
  auto fresh = [&](const Entry& entry) { return now - entry.at < limits::kRefusedHostPeriod; };
  auto known = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.name == name; });
  if (known != entries_.end()) {
    // The time is left alone here, so a name refused without pause still gets a new line once its
    // period has run out.
    if (fresh(*known)) return std::nullopt;
    known->at = now;
  } else {
    // Expired entries are cleared only when the table is full. If all of them are still fresh, the
    // new name is counted instead of stored, and the next report carries that count.
    if (entries_.size() >= limits::kRefusedHostNames)
      std::erase_if(entries_, [&](const Entry& entry) { return !fresh(entry); });
    if (entries_.size() >= limits::kRefusedHostNames) {
      ++unshown_;
      return std::nullopt;
    }
    entries_.push_back({std::string(name), now});
  }
  Report report{unshown_};
  // Reset once handed over, so no refusal is counted in two reports.
  unshown_ = 0;
  return report;
}

std::string refusedHostLine(std::string_view host, std::string_view client,
                            std::string_view setting, std::uint64_t unshown) {
  std::string name = shownName(host);
  // The suggested value keeps what is already set: with the setting "nas.lan" and the refused host
  // "box.lan" it reads VEXO_HOSTS=nas.lan,box.lan. The name appears in its escaped form in both
  // places.
  std::string line = "vexo: refused a request for the host name \"" + name + "\" from " +
                     std::string(client) + "; to answer it, start vexo with VEXO_HOSTS=" +
                     (setting.empty() ? name : std::string(setting) + "," + name);
  if (unshown > 0)
    line +=
        " (" + std::to_string(unshown) + " other refused host names without a line since the last)";
  line += '\n';
  return line;
}

}  // namespace vexo::access
