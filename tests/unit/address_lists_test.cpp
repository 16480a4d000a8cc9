/*
 * Checks how address rules go from text to a decision: which spellings count as IPv4, how one text
 * fills the allow or the ban list, whom the lists admit, and how they are printed. The parser
 * stores entries as written, and the decision and the banner both work from those strings. Single
 * entries are therefore matched as text, while ranges are compared as numbers, and many of the
 * cases below pin down that difference.
 */
#include "access/address_lists.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::access {
namespace {

using List = std::vector<std::string>;

TEST(AddressListsTest, CheckIPv4) {
  for (const char* good :
       {"0.0.0.0", "192.168.1.2", "255.255.255.255", "010.1.1.1", "000.000.000.001",
        "::ffff:1.2.3.4", "::FFFF:1.2.3.4", "0:0:0:0:0:ffff:102:304"})
    EXPECT_TRUE(checkIPv4(good)) << good;
  for (const char* bad : {"",
                          "192.168.1",
                          "1.2.3.4.5",
                          "256.1.1.1",
                          "1.2.3.1000",
                          "1..2.3",
                          ".1.2.3",
                          "1.2.3.",
                          "1.2.3.-4",
                          "+1.2.3.4",
                          " 1.2.3.4",
                          "1.2.3.4 ",
                          "1.2.3.4)",
                          "host",
                          "::1",
                          "::",
                          "::1.2.3.4",
                          "fe80::1",
                          "::ffff:1.2.3.4%eth0",
                          "1.2.3.0x4"})
    EXPECT_FALSE(checkIPv4(bad)) << bad;
  // The length 8 takes in the NUL after the 7 characters. The check has to judge the whole view,
  // not stop at the NUL as a C string function would.
  EXPECT_FALSE(checkIPv4(std::string_view("1.2.3.4\0", 8)));
}

// One text for the parser, the result it must return, and both lists as they must stand
// afterwards.
struct ParseCase {
  std::string text;
  bool accepted;
  List allow, ban;
};

class AddressParseTest : public testing::TestWithParam<ParseCase> {};

// The lists after parsing, including what a failing text leaves behind.
TEST_P(AddressParseTest, FillsLists) {
  const ParseCase& c = GetParam();
  AddressLists lists;
  EXPECT_EQ(parseAllowAddresses(lists, c.text), c.accepted);
  EXPECT_EQ(lists.allow, c.allow);
  EXPECT_EQ(lists.ban, c.ban);
}

// A plain list fills allow; one wrapped in not(...), in lower or upper case, fills ban. Empty
// items between commas are skipped, and a range may start and end at the same address but not run
// backwards. A missing or doubled closing parenthesis fails and leaves both lists empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, AddressParseTest,
    testing::Values(
        ParseCase{"", true, {}, {}}, ParseCase{"not()", true, {}, {}},
        ParseCase{"192.168.1.2-192.168.1.10,192.169.1.222",
                  true,
                  {"192.168.1.2-192.168.1.10", "192.169.1.222"},
                  {}},
        ParseCase{"NOT(10.0.0.1,10.0.0.5-10.0.0.9)", true, {}, {"10.0.0.1", "10.0.0.5-10.0.0.9"}},
        ParseCase{"10.0.0.1,,10.0.0.2,", true, {"10.0.0.1", "10.0.0.2"}, {}},
        ParseCase{"10.0.0.5-10.0.0.5", true, {"10.0.0.5-10.0.0.5"}, {}},
        // Numeric order: text order would refuse this range.
        ParseCase{"192.168.1.9-192.168.1.10", true, {"192.168.1.9-192.168.1.10"}, {}},
        // Single entries compare as text with the client's dotted form: any other spelling could
        // never match. Ranges compare numbers, so their ends may be spelled either way.
        ParseCase{"not(127.0.0.2,127.0.0.002)", false, {}, {"127.0.0.2"}},
        ParseCase{"not(::ffff:127.0.0.2)", false, {}, {}},
        ParseCase{"::FFFF:1.2.3.4", false, {}, {}}, ParseCase{"1.2.3.04", false, {}, {}},
        ParseCase{"010.0.0.1-010.0.0.1,::ffff:1.1.1.1-::ffff:1.1.1.9",
                  true,
                  {"010.0.0.1-010.0.0.1", "::ffff:1.1.1.1-::ffff:1.1.1.9"},
                  {}},
        ParseCase{"10.0.0.9-10.0.0.1", false, {}, {}},
        ParseCase{"192.168.1.10-192.168.1.9", false, {}, {}},
        ParseCase{"1.1.1.1,192.168.1", false, {"1.1.1.1"}, {}},
        ParseCase{"not(1.1.1.1,host)", false, {}, {"1.1.1.1"}},
        ParseCase{"not(1.2.3.4))", false, {}, {}}, ParseCase{"not(1.2.3.4", false, {}, {}},
        ParseCase{"::1", false, {}, {}}, ParseCase{"1.2.3.4-x", false, {}, {}},
        ParseCase{"-1.2.3.4", false, {}, {}}, ParseCase{"1.1.1.1-2.2.2.2-3.3.3.3", false, {}, {}}));

// Parsing adds to the lists and does not clear them, so several texts can be gathered into one
// AddressLists.
TEST(AddressListsTest, ParseAppendsToExistingEntries) {
  AddressLists lists;
  ASSERT_TRUE(parseAllowAddresses(lists, "1.1.1.1"));
  ASSERT_TRUE(parseAllowAddresses(lists, "2.2.2.2"));
  EXPECT_EQ(lists.allow, (List{"1.1.1.1", "2.2.2.2"}));
}

TEST(AddressListsTest, MatchAndDecision) {
  struct Case {
    List allow, ban;
    std::string address;
    bool admitted;
  };
  const List range{"192.168.1.2-192.168.1.10"};
  const Case cases[] = {
      {{}, {}, "8.8.8.8", true},
      {range, {}, "192.168.1.2", true},
      {range, {}, "192.168.1.9", true},
      {range, {}, "192.168.1.10", true},
      {range, {}, "192.168.1.11", false},
      {range, {}, "192.168.1.1", false},
      {range, {}, "192.168.2.5", false},
      {range, {}, "host", false},
      // Single entries compare as written; ranges compare numerically.
      {{"010.0.0.1"}, {}, "10.0.0.1", false},
      {{"010.0.0.1-010.0.0.1"}, {}, "10.0.0.1", true},
      {{"::ffff:10.0.0.1"}, {}, "10.0.0.1", false},
      {{"1.1.1.1", "10.0.0.1"}, {}, "10.0.0.1", true},
      {{}, {"10.0.0.1", "10.0.0.5-10.0.0.9"}, "10.0.0.7", false},
      {{}, {"10.0.0.1", "10.0.0.5-10.0.0.9"}, "10.0.0.1", false},
      {{}, {"10.0.0.1", "10.0.0.5-10.0.0.9"}, "10.0.0.4", true},
      // A non-empty ban list decides alone.
      {{"1.1.1.1"}, {"2.2.2.2"}, "3.3.3.3", true},
      {{"1.1.1.1"}, {"1.1.1.1"}, "1.1.1.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAddressAllowed(AddressLists{c.allow, c.ban}, c.address), c.admitted) << c.address;
    // The allow match alone equals the decision only when allow has entries and ban has none. With
    // bans the ban list decides, and with both lists empty the address is admitted without any
    // match.
    if (c.ban.empty() && !c.allow.empty()) {
      EXPECT_EQ(checkIPisAllow(c.address, c.allow), c.admitted) << c.address;
    }
  }
}

TEST(AddressListsTest, FormatForBanner) {
  // Entries are indented by the width argument plus 2, so 22 gives these 24 spaces; a tab then
  // precedes the address.
  const std::string b24(24, ' ');
  EXPECT_EQ(formatAllowAddresses(AddressLists{}, 22), "Accept any addresses");

  AddressLists bans;
  ASSERT_TRUE(parseAllowAddresses(bans, "not(10.0.0.1,10.0.0.5-10.0.0.9)"));
  // The heading has a line of its own, entries keep their order, and no line break follows the
  // last one.
  EXPECT_EQ(formatAllowAddresses(bans, 22),
            "Bans:\n" + b24 + "\t10.0.0.1\n" + b24 + "\t10.0.0.5-10.0.0.9");

  // Width 2 gives 4 spaces, which shows that the indent follows the argument.
  EXPECT_EQ(formatAllowAddresses(AddressLists{{"1.1.1.1"}, {}}, 2), "Allow:\n    \t1.1.1.1");
}

}  // namespace
}  // namespace vexo::access
