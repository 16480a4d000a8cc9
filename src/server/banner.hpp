#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "access/address_lists.hpp"
#include "access/authority.hpp"
#include "access/host_names.hpp"
#include "core/socket_headers.hpp"
#include "core/settings.hpp"

namespace vexo::server {

// The dotted-decimal text of an interface address fit for a site URL (IPv4, global unicast,
// not loopback, private ranges included); "" for any other address.
std::string siteAddress(const sockaddr* address);
// The host's site addresses, in the order the system lists interfaces and their addresses.
std::vector<std::string> getLocalIPs();
// "http://ADDRESS" with ":PORT" unless the port is 80, one per local address.
std::vector<std::string> makeSites(std::uint32_t port);
std::vector<std::string> makeSites(std::uint32_t port, const std::vector<std::string>& ips);

// The start-up banner: product, maker, effective settings, rules, address lists and sites.
std::string bannerText(const Settings& s, const access::Authority& a, const access::AddressLists& l,
                       const std::vector<std::string>& sites);
// The line after the banner that names the host names answered without VEXO_HOSTS.
std::string hostNamesLine(const access::AcceptedHosts& hosts);
// Prints the banner of the process-wide settings to standard output, then the host names line.
void printBanner();

}  // namespace vexo::server
