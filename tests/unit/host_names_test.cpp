/*
 * Checks which Host values the server answers to, which names a hosts file gives this machine, and
 * how refused names are logged. acceptedHostNames builds the accepted set from the machine's name,
 * a comma-separated list and names such as hostsFileNames returns, and isAcceptedHost tests a host
 * against it. RefusedHostLog decides from a name and a time whether a line is due, and
 * refusedHostLine words it. The time is passed in, so the tests cover minutes without waiting.
 */
#include "access/host_names.hpp"

#include <gtest/gtest.h>

#include "core/limits.hpp"

namespace vexo::access {
namespace {

TEST(HostNames, OnlyNamesOfThisServerAreAccepted) {
  // Mixed case, trailing dots, spaces and an empty list entry are deliberate: the set has to be
  // normalised for "nas.example" or "share.example" below to match.
  const std::vector<std::string> fromHostsFile{"NAS.example.", "printer"};
  const auto accepted =
      acceptedHostNames("Box.corp.example", " files.example , Share.Example.,", fromHostsFile);
  // The first label is kept beside the full name. It is what lets "box.fritz.box" in.
  EXPECT_EQ(accepted.machineNames, (std::vector<std::string>{"box.corp.example", "box"}));
  // The refused rows mark the edges of the rules. "boxer" and "xbox" show that a whole label must
  // match, "lan" and "home.arpa" that a bare suffix is not a name under it, and "box:99999" that a
  // bad port spoils a good name.
  struct Case {
    std::string_view host;
    bool accepted;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"192.168.1.5", true},
      {"192.168.1.5.:80", true},
      {"[::1]:8080", true},
      {"[fe80::1]", true},
      {"localhost:8080", true},
      {"LocalHost.", true},
      {"box:8080", true},
      {"BOX.local", true},
      {"box.corp.example", true},
      // The machine's name with whatever suffix the router gives it.
      {"box.fritz.box", true},
      {"Box.LAN.", true},
      {"box.corp.example.home", true},
      {"box.evil.example", true},
      // Any name under the private-use suffixes.
      {"nas.home.", true},
      {"pc.home.arpa", true},
      {"x.y.internal", true},
      {"PC.LOCALDOMAIN", true},
      {"wiki.intranet", true},
      {"a.corp", true},
      {"a.private:8080", true},
      {"a.local", true},
      // VEXO_HOSTS and the hosts file: exactly these names.
      {"files.example:8080", true},
      {"share.example", true},
      {"nas.example", true},
      {"PRINTER.", true},
      {"sub.files.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"boxer.example", false},
      {"xbox.example", false},
      {"box.", true},
      {"127.0.0.1.evil.example", false},
      {"home.arpa", false},
      {"lan", false},
      {"evil-lan", false},
      {"evil.example.lan.example", false},
      {"2130706433", false},  // browsers write IP literals dotted
      {"[::1", false},
      {"", false},
      {".", false},
      {"box:99999", false},
      {"user@box", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAcceptedHost(c.host, accepted), c.accepted) << c.host;

  // A machine called "localhost" gets no suffixes: anybody may point "localhost.evil.example" here.
  for (std::string_view machine : {"localhost", "localhost.localdomain", ""}) {
    const auto plain = acceptedHostNames(machine, "");
    EXPECT_TRUE(plain.machineNames.empty()) << machine;
    EXPECT_FALSE(isAcceptedHost("localhost.evil.example", plain)) << machine;
    // Still accepted, even with an empty machine name, because ".localdomain" is one of the
    // private suffixes.
    EXPECT_EQ(isAcceptedHost("localhost.localdomain", plain), true) << machine;
  }
}

TEST(HostNames, HostsFileGivesTheNamesOfThisMachine) {
  const std::string text =
      "127.0.0.1\tlocalhost\n"
      "127.0.1.1 box.fritz.box box   # the machine\n"
      "::1 ip6-localhost ip6-loopback\n"
      "192.168.1.5 Desk.Example. desk\r\n"
      "fe80::1%eth0 linky\n"
      "192.168.1.6 other-machine\n"
      "0.0.0.0 ads.example\n"
      "# 127.0.0.1 commented\n"
      "127.0.0.2\n"
      "not-an-address name\n"
      "  ::ffff:127.0.0.1 mapped";
  const std::vector<std::string> own{"192.168.1.5", "fe80::1", "::1"};
  // Names come in file order, in lower case and without the trailing dot. The line ending in
  // "\r\n" and the last one, which has no line break, must give clean names too.
  EXPECT_EQ(hostsFileNames(text, own),
            (std::vector<std::string>{"localhost", "box.fritz.box", "box", "ip6-localhost",
                                      "ip6-loopback", "desk.example", "desk", "linky", "mapped"}));
  EXPECT_TRUE(hostsFileNames("", own).empty());
}

TEST(HostNames, RefusedNamesGetOneLineAMinuteEachWithinABoundedTable) {
  using Clock = RefusedHostLog::Clock;
  RefusedHostLog log;
  const Clock::time_point t0{};
  EXPECT_TRUE(log.note("evil.example", t0));
  // The minute is counted from the last line written: 59 seconds are too early, 60 are enough.
  EXPECT_FALSE(log.note("evil.example", t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(log.note("other.example", t0 + std::chrono::seconds(59)));
  auto again = log.note("evil.example", t0 + std::chrono::seconds(60));
  ASSERT_TRUE(again);
  // The repeat held back at 59 seconds is not counted, as its name already had a line.
  EXPECT_EQ(again->unshown, 0u);

  // A flood of fresh names fills the table; the names beyond it are counted, not written.
  const Clock::time_point t1 = t0 + std::chrono::minutes(5);
  // Five minutes on, the two earlier names have run out, so the whole table is free for new ones.
  for (std::size_t i = 0; i < limits::kRefusedHostNames; ++i)
    EXPECT_TRUE(log.note("n" + std::to_string(i), t1));
  EXPECT_FALSE(log.note("one-more", t1));
  EXPECT_FALSE(log.note("two-more", t1 + std::chrono::seconds(30)));
  // A minute after t1 the entries expire and there is room again. The next line reports the two
  // names that found none.
  auto later = log.note("three-more", t1 + std::chrono::minutes(1));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->unshown, 2u);

  EXPECT_EQ(refusedHostLine("evil.example", "10.0.0.7", "", 0),
            "vexo: refused a request for the host name \"evil.example\" from 10.0.0.7; to answer "
            "it, start vexo with VEXO_HOSTS=evil.example\n");
  // Control characters and quotes are written as hex escapes, so a name can neither steer the
  // terminal nor end the quoted text early. The suggested setting keeps the names already
  // configured and appends the new one.
  EXPECT_EQ(refusedHostLine("a\x1b[2J\"b", "10.0.0.7", "files.example", 3),
            "vexo: refused a request for the host name \"a\\x1B[2J\\x22b\" from 10.0.0.7; to "
            "answer it, start vexo with VEXO_HOSTS=files.example,a\\x1B[2J\\x22b (3 other refused "
            "host names without a line since the last)\n");
  // Long names are cut: at most 253 of the 300 letters may appear in a row.
  EXPECT_EQ(refusedHostLine(std::string(300, 'a'), "1.2.3.4", "", 0).find(std::string(254, 'a')),
            std::string::npos);
}

}  // namespace
}  // namespace vexo::access
