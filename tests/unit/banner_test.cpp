/*
 * Checks the parts of the server's banner one by one and then the finished text. Choosing
 * presentable addresses, turning them into site URLs and laying rows out under a label are each
 * tested on fixed input. The last test hands ready-made sites to bannerText, so its exact text
 * does not depend on the machine's network. The one test that reads real interfaces asserts
 * properties of the result instead of a list.
 */
#include "server/banner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/socket_headers.hpp"
#include "core/text.hpp"

namespace vexo::server {
namespace {

using core::split2Rows;
using List = std::vector<std::string>;

// The first row stays bare because it follows a label; later rows get the indent and a tab. An
// empty row still takes its line, and no newline ends the text.
TEST(BannerTest, Split2Rows) {
  EXPECT_EQ(split2Rows(4, {}), "");
  EXPECT_EQ(split2Rows(4, {"a"}), "a");
  EXPECT_EQ(split2Rows(4, {"a", "b", "c"}), "a\n    \tb\n    \tc");
  EXPECT_EQ(split2Rows(0, {"a", ""}), "a\n\t");
}

TEST(BannerTest, MakeSites) {
  // Port 80 is HTTP's default and is left out of the URL; 0 gets no such treatment.
  EXPECT_EQ(makeSites(80, {"192.168.1.5"}), List{"http://192.168.1.5"});
  EXPECT_EQ(makeSites(8080, {"192.168.1.5", "10.0.0.2"}),
            (List{"http://192.168.1.5:8080", "http://10.0.0.2:8080"}));
  EXPECT_EQ(makeSites(0, {"10.0.0.2"}), List{"http://10.0.0.2:0"});
  EXPECT_TRUE(makeSites(8080, {}).empty());
}

// The text must be a valid literal: the result of inet_pton is not checked, and a bad one would
// leave the zeroed address 0.0.0.0.
sockaddr_storage ipv4(const char* text) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  inet_pton(AF_INET, text, &v4->sin_addr);
  return storage;
}

sockaddr_storage ipv6(const char* text) {
  sockaddr_storage storage{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &v6->sin6_addr);
  return storage;
}

TEST(BannerTest, SiteAddressQualifies) {
  // Private and public IPv4 addresses qualify, and an IPv4-mapped IPv6 address comes back in its
  // IPv4 form. Loopback, link-local, unspecified, broadcast, multicast and genuine IPv6 addresses
  // give the empty string.
  const std::pair<sockaddr_storage, std::string> cases[] = {
      {ipv4("192.168.1.5"), "192.168.1.5"},
      {ipv4("10.0.0.1"), "10.0.0.1"},
      {ipv4("8.8.8.8"), "8.8.8.8"},
      {ipv6("::ffff:172.16.0.3"), "172.16.0.3"},
      {ipv4("127.0.0.1"), ""},
      {ipv4("127.1.2.3"), ""},
      {ipv4("169.254.10.20"), ""},
      {ipv4("0.0.0.0"), ""},
      {ipv4("255.255.255.255"), ""},
      {ipv4("224.0.0.251"), ""},
      {ipv6("::1"), ""},
      {ipv6("fe80::1"), ""},
      {ipv6("2001:db8::1"), ""},
  };
  for (const auto& [address, text] : cases)
    EXPECT_EQ(siteAddress(reinterpret_cast<const sockaddr*>(&address)), text) << text;
  EXPECT_EQ(siteAddress(nullptr), "");
}

TEST(BannerTest, LocalIPsExcludeLoopback) {
  // An empty list passes, so the test also holds on a machine without a network.
  const List ips = getLocalIPs();
  EXPECT_EQ(std::count(ips.begin(), ips.end(), "127.0.0.1"), 0);
  for (const std::string& ip : ips) EXPECT_TRUE(access::checkIPv4(ip)) << ip;
}

TEST(BannerTest, BannerTextExact) {
  Settings s;
  s.port = 8080;
  s.sharedDir = "/srv/share";
  s.websiteAddress = "http://maker.example/vexo";
  s.makerContact = "maker@example.com";
  access::Authority a;
  ASSERT_TRUE(access::parseAccessRules(a, "::|bob:pw:rw:docs:r"));
  access::AddressLists l;
  ASSERT_TRUE(access::parseAllowAddresses(l, "not(10.0.0.1,10.0.0.5-10.0.0.9)"));

  // Continuation rows differ in indent: 16 for account headings, 24 for addresses and directories,
  // 18 for sites.
  const std::string stars(41, '*'), b16(16, ' '), b18(18, ' '), b24(24, ' ');
  const std::string head = "\n" + stars + "\n" +
                           "       VEXO 1.0 \n"
                           "       website: http://maker.example/vexo \n"
                           "       author: maker@example.com \n" +
                           stars + "\n\n";
  const std::string settingsLines =
      "- Listening port: \t8080\n"
      "- Shared directory: \t/srv/share\n"
      "- Allowed addresses: \tBans:\n" +
      b24 + "\t10.0.0.1\n" + b24 + "\t10.0.0.5-10.0.0.9\n" + "- Access rules: \tGUEST:\n" + b24 +
      "\t\"/\": _\n" + b16 + "\tbob:\n" + b24 + "\t\"/\": RW\n" + b24 + "\t\"/docs\": R\n";

  EXPECT_EQ(bannerText(s, a, l, {"http://192.168.1.5:8080", "http://10.0.0.2:8080"}),
            head + settingsLines + "- Your websites:  \thttp://192.168.1.5:8080\n" + b18 +
                "\thttp://10.0.0.2:8080\n\n");
  // Without sites the label and its tab remain, followed by the same blank line.
  EXPECT_EQ(bannerText(s, a, l, {}), head + settingsLines + "- Your websites:  \t\n\n");
}

}  // namespace
}  // namespace vexo::server
