/*
 * Composes the start-up text and prints it. Each interface address goes through siteAddress, which
 * yields an empty string for one unfit for a link; getLocalIPs drops those, makeSites turns the
 * rest into URLs, and bannerText sets them below the settings and access rules. printBanner ties
 * this together from the process-wide state, so the output shows what that state holds at the
 * moment of the call.
 */
#include "server/banner.hpp"

#include <cstring>
#include <iostream>
#include <optional>

#include "core/text.hpp"
#include "server/interfaces.hpp"

namespace vexo::server {

namespace {

constexpr std::string_view kStars = "*****************************************";
constexpr std::string_view kProductName = "VEXO";
constexpr std::uint32_t kDefaultHttpPort = 80;

// The IPv4 address in host order, also from an IPv4-mapped IPv6 address.
std::optional<std::uint32_t> ipv4Of(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    // Copied out rather than read through a cast pointer, which keeps clear of alignment and
    // aliasing trouble.
    std::memcpy(&v4, address, sizeof v4);
    return ntohl(v4.sin_addr.s_addr);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return std::nullopt;
    std::uint32_t raw;
    std::memcpy(&raw, v6.sin6_addr.s6_addr + 12, sizeof raw);
    return ntohl(raw);
  }
  return std::nullopt;
}

bool isGlobalUnicast(std::uint32_t ip) {
  const bool unspecified = ip == 0;
  const bool broadcast = ip == 0xFFFFFFFFu;
  const bool loopback = (ip >> 24) == 127;
  const bool multicast = (ip >> 28) == 0xE;
  const bool linkLocal = (ip >> 16) == 0xA9FE;  // 169.254.0.0/16
  return !unspecified && !broadcast && !loopback && !multicast && !linkLocal;
}

}  // namespace

std::string siteAddress(const sockaddr* address) {
  const auto ip = ipv4Of(address);
  if (!ip || !isGlobalUnicast(*ip)) return {};
  in_addr raw{};
  // Back to network order, which inet_ntop expects.
  raw.s_addr = htonl(*ip);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &raw, text, sizeof text) == nullptr) return {};
  return access::checkIPv4(text) ? std::string(text) : std::string();
}

std::vector<std::string> getLocalIPs() {
  std::vector<std::string> ips;
  forEachInterfaceAddress([&ips](const sockaddr* address) {
    if (std::string ip = siteAddress(address); !ip.empty()) ips.push_back(std::move(ip));
  });
  return ips;
}

std::vector<std::string> makeSites(std::uint32_t port) {
  return makeSites(port, getLocalIPs());
}

std::vector<std::string> makeSites(std::uint32_t port, const std::vector<std::string>& ips) {
  const std::string suffix = port == kDefaultHttpPort ? "" : ":" + std::to_string(port);
  std::vector<std::string> sites;
  sites.reserve(ips.size());
  for (const std::string& ip : ips) sites.push_back("http://" + ip + suffix);
  return sites;
}

std::string bannerText(const Settings& s, const access::Authority& a, const access::AddressLists& l,
                       const std::vector<std::string>& sites) {
  std::string text;
  // The parts are views, read before the call returns, so temporaries such as
  // std::to_string(s.port) live long enough. An empty list gives a blank line.
  auto line = [&text](std::initializer_list<std::string_view> parts) {
    for (auto part : parts) text += part;
    text += '\n';
  };
  line({});
  line({kStars});
  line({"       ", kProductName, " ", kProgramVersion, " "});
  line({"       website: ", s.websiteAddress, " "});
  line({"       author: ", s.makerContact, " "});
  line({kStars});
  line({});
  line({"- Listening port: \t", std::to_string(s.port)});
  line({"- Shared directory: \t", s.sharedDir});
  line({"- Allowed addresses: \t", access::formatAllowAddresses(l, 22)});
  line({"- Access rules: \t", a.formatRules(16)});
  line({"- Your websites:  \t", core::split2Rows(18, sites)});
  line({});
  return text;
}

std::string hostNamesLine(const access::AcceptedHosts& hosts) {
  std::string line = "Host names other than IP addresses, localhost, ";
  // A machine named "box" adds "box, box.*, "; the trailing comma leads into "names under".
  for (const auto& machine : hosts.machineNames) line += machine + ", " + machine + ".*, ";
  line += "names under";
  for (auto suffix : access::kPrivateSuffixes) line += std::string(" .") + std::string(suffix);
  line += ", this machine's names in /etc/hosts";
  if (!hosts.setting.empty()) line += " and those already in VEXO_HOSTS";
  line += " need VEXO_HOSTS (comma-separated names).\n";
  return line;
}

void printBanner() {
  const Settings& s = settings();
  // Flushed so that the text appears at once even when standard output is a pipe or a file.
  std::cout << bannerText(s, access::authority(), access::addressLists(), makeSites(s.port))
            << hostNamesLine(access::acceptedHosts()) << std::flush;
}

}  // namespace vexo::server
