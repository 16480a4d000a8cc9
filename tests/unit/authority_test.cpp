/*
 * Parses rule texts into an Authority and compares its account and rule maps, or the answers drawn
 * from them, with exact values. The parameterized suite checks the whole store after accepted and
 * refused texts alike, since parsing stores entry by entry and a refusal keeps what was stored
 * before it. The other tests parse a text first and then ask for masks, password checks or the
 * printed listing, so a change in the parser can show up there too. No Authority is shared between
 * tests.
 */
#include "access/authority.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexo::access {
namespace {

using Accounts = std::map<std::string, std::string>;
using Rules = std::map<std::string, RuleSet>;

// The guest's account name is the empty string. A new Authority already holds this entry, and it
// stays until a text defines the guest itself, as "::r" does.
const RuleSet kGuestDefault{{"/", "RW"}};

// Both maps are the complete expected content, so an unexpected extra entry fails a case as surely
// as a missing one. The guest appears under "" in the rules but not among the accounts.
struct ParseCase {
  std::string text;
  bool accepted;
  Accounts accounts;
  Rules rules;
};

class AuthorityParseTest : public testing::TestWithParam<ParseCase> {};

// The store after parsing, including what a failing text leaves behind.
TEST_P(AuthorityParseTest, LeavesExpectedStore) {
  const ParseCase& c = GetParam();
  Authority authority;
  EXPECT_EQ(parseAccessRules(authority, c.text), c.accepted);
  EXPECT_EQ(authority.accounts, c.accounts);
  EXPECT_EQ(authority.rules, c.rules);
}

// Entries are split at "|" and fields at ":", giving account, password, root mask, then pairs of
// directory and mask. "::r:upload:rw" therefore yields "/" with R and "upload" with RW. Masks are
// stored in upper case, and whitespace is dropped even inside a name or password. The guest may be
// defined twice, the later entry winning: "::r|::w" leaves W.
INSTANTIATE_TEST_SUITE_P(
    Accepted, AuthorityParseTest,
    testing::Values(
        ParseCase{"", true, {}, {{"", kGuestDefault}}},
        ParseCase{" \t\n ", true, {}, {{"", kGuestDefault}}},
        // An account alone does not restrict the guest.
        ParseCase{
            "USER:PWD:rw", true, {{"USER", "PWD"}}, {{"", kGuestDefault}, {"USER", {{"/", "RW"}}}}},
        ParseCase{"::", true, {}, {{"", {{"/", ""}}}}},
        ParseCase{"::r:upload:rw", true, {}, {{"", {{"/", "R"}, {"upload", "RW"}}}}},
        ParseCase{"::r|::w", true, {}, {{"", {{"/", "W"}}}}},
        ParseCase{" ::r||USER:PWD:r| ",
                  true,
                  {{"USER", "PWD"}},
                  {{"", {{"/", "R"}}}, {"USER", {{"/", "R"}}}}},
        ParseCase{
            "a b:p w:r w", true, {{"ab", "pw"}}, {{"", kGuestDefault}, {"ab", {{"/", "RW"}}}}},
        // Directory keys: trailing separators dropped (two "\" then two "/"), nothing else.
        ParseCase{"U:P:r:docs/:w:pics\\:r:two//:w:mix/\\:r: sp :r",
                  true,
                  {{"U", "P"}},
                  {{"", kGuestDefault},
                   {"U",
                    {{"/", "R"},
                     {"docs", "W"},
                     {"pics", "R"},
                     {"two", "W"},
                     {"mix", "R"},
                     {"sp", "R"}}}}},
        // Directory masks are not checked; "/" replaces the root.
        ParseCase{
            "U:P:r:docs:wr:bin:x:tmp:",
            true,
            {{"U", "P"}},
            {{"", kGuestDefault}, {"U", {{"/", "R"}, {"docs", "WR"}, {"bin", "X"}, {"tmp", ""}}}}},
        ParseCase{"U:P:r:/:x", true, {{"U", "P"}}, {{"", kGuestDefault}, {"U", {{"/", "X"}}}}}));

// A DIR that names no top directory once its trailing separators are dropped would match no
// request and restrict nothing: refused, with the pairs before it kept.
TEST(AuthorityTest, RefusesDirectoriesNoRequestCanMatch) {
  // Two trailing separators of a kind are dropped, but "b///" has three, so "b/" remains and is
  // refused; the item with three backslashes fails likewise. The item of spaces is empty once
  // whitespace is gone.
  for (std::string dir : {"/secret", "./secret", "secret/s.txt", "x\\sub", "a\\\\\\", "b///", ".",
                          "..", "./", "//", "\\", "   "}) {
    Authority authority;
    // The valid pair before the directory and the valid mask after it leave the directory as the
    // one possible cause of the refusal.
    EXPECT_FALSE(parseAccessRules(authority, "U:P:r:docs:w:" + dir + ":r")) << dir;
    EXPECT_EQ(authority.rules["U"], (RuleSet{{"/", "R"}, {"docs", "W"}})) << dir;
  }
  Authority guest;
  EXPECT_FALSE(parseAccessRules(guest, "::RW:/secret:"));
  EXPECT_EQ(guest.rules[""], (RuleSet{{"/", "RW"}}));
}

// An entry needs three fields plus complete pairs, so "USER:PWD:r:docs" fails on its field count
// before its account is stored. A name without a password, or the reverse, is refused, which
// leaves the empty pair to the guest. An entry of spaces between bars fails and "U" after it is
// not reached, whereas the empty entry in "::r||USER:PWD:r|" is skipped.
INSTANTIATE_TEST_SUITE_P(
    Refused, AuthorityParseTest,
    testing::Values(
        ParseCase{"USER:PWD", false, {}, {{"", kGuestDefault}}},
        ParseCase{"USER:PWD:r:docs", false, {}, {{"", kGuestDefault}}},
        ParseCase{"::r|   |U:P:r", false, {}, {{"", {{"/", "R"}}}}},
        ParseCase{":PWD:r", false, {}, {{"", kGuestDefault}}},
        ParseCase{"USER::r", false, {}, {{"", kGuestDefault}}},
        // The first definition stays; the repeated name fails whatever its password.
        ParseCase{"U:P:r|U:Q:w", false, {{"U", "P"}}, {{"", kGuestDefault}, {"U", {{"/", "R"}}}}},
        // The password is stored before the mask is checked.
        ParseCase{"U:P:x", false, {{"U", "P"}}, {{"", kGuestDefault}}},
        ParseCase{"U:P:wr", false, {{"U", "P"}}, {{"", kGuestDefault}}},
        ParseCase{"U:P:r:docs:w::w",
                  false,
                  {{"U", "P"}},
                  {{"", kGuestDefault}, {"U", {{"/", "R"}, {"docs", "W"}}}}},
        ParseCase{
            "::r|B:P:r|C:P", false, {{"B", "P"}}, {{"", {{"/", "R"}}}, {"B", {{"/", "R"}}}}}));

TEST(AuthorityTest, AccessMaskByTopDirectory) {
  Authority authority;
  ASSERT_TRUE(parseAccessRules(authority, "::r:upload:rw|USER:PWD:r:docs:w:empty:|NOROOT:P:r"));
  // The root mask is a compulsory field, so parsing cannot produce an account without "/"; the
  // entry is removed by hand to reach that state.
  authority.rules["NOROOT"].erase("/");

  struct Case {
    std::string account, path, mask;
  };
  // The lookup takes the first path component, matches it as a whole name, and falls back to the
  // account's own "/" entry. "uploads/x" thus misses "upload" and gets R from the root. With no
  // "/" entry or no such account the mask is empty, which grants nothing.
  const Case cases[] = {
      {"", "", "R"},           {"", "//", "R"},
      {"", "upload", "RW"},    {"", "/upload/a/b.txt", "RW"},
      {"", "uploads/x", "R"},  {"USER", "docs/2019/a.txt", "W"},
      {"USER", "Docs/x", "R"},  // case-sensitive
      {"USER", "empty/x", ""},  // an empty entry is still an entry
      {"USER", "upload", "R"},  // no fall-back to the guest's rules
      {"nobody", "docs", ""},  {"NOROOT", "docs", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(authority.getAccessMask(c.account, c.path), c.mask) << c.account << " " << c.path;
}

TEST(AuthorityTest, TopPathAndMaskCheck) {
  // Leading slashes are skipped and the name ends at the next one; when nothing is left the result
  // is "/", the key of the root rule. A backslash does not end the name here.
  const std::pair<std::string, std::string> tops[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"docs", "docs"},
      {"/docs", "docs"},
      {"docs/2019/a.txt", "docs"},
      {"//docs//x", "docs"},
      {"a\\b/c", "a\\b"},
  };
  for (const auto& [path, top] : tops) EXPECT_EQ(getTopPath(path), top) << path;

  // Valid masks have R before W, each at most once, in either case; the empty mask is valid too.
  for (const char* good : {"", "r", "R", "w", "rw", "Rw", "RW"})
    EXPECT_TRUE(checkMask(good)) << good;
  for (const char* bad : {"x", "wr", "rr", "r w", "RWX", " "}) EXPECT_FALSE(checkMask(bad)) << bad;
}

TEST(AuthorityTest, CheckAccountOutcomes) {
  Authority authority;
  // Whitespace is dropped from the rule text but not from the password being checked: "p q" is
  // stored as "pq", so "pq" matches and "p q" does not.
  ASSERT_TRUE(parseAccessRules(authority, "alice:Secret:r|a b:p q:r"));
  EXPECT_EQ(authority.checkAccount("alice", "Secret"), AccountCheck::Match);
  EXPECT_EQ(authority.checkAccount("ab", "pq"), AccountCheck::Match);
  EXPECT_EQ(authority.checkAccount("ab", "p q"), AccountCheck::WrongPassword);
  // Near misses: other case, one character short, one too many, empty, and equal length with a
  // different last character.
  for (const char* wrong : {"secret", "Secre", "Secret!", "", "Secreu"})
    EXPECT_EQ(authority.checkAccount("alice", wrong), AccountCheck::WrongPassword) << wrong;
  EXPECT_EQ(authority.checkAccount("Alice", "Secret"), AccountCheck::UnknownAccount);
  EXPECT_EQ(authority.checkAccount("", ""), AccountCheck::UnknownAccount);  // never the guest
}

TEST(AuthorityTest, ResetRestoresInitialState) {
  Authority authority;
  ASSERT_TRUE(parseAccessRules(authority, "::|U:P:r"));
  // clear() removes even the guest's entry, while reset() below puts the default RW entry back.
  authority.clear();
  EXPECT_TRUE(authority.accounts.empty());
  EXPECT_TRUE(authority.rules.empty());
  ASSERT_TRUE(parseAccessRules(authority, "U:P:r"));
  authority.reset();
  EXPECT_TRUE(authority.accounts.empty());
  EXPECT_EQ(authority.rules, (Rules{{"", kGuestDefault}}));
}

TEST(AuthorityTest, FormatRulesExactText) {
  // Directory lines are indented eight columns deeper than the indent passed in (16 gives 24, 4
  // gives 12), and a tab follows the spaces. The first heading has no indent because it continues
  // a label's line, and the text ends without a newline. An empty mask prints as "_".
  const std::string b16(16, ' '), b24(24, ' '), b12(4 + 8, ' ');
  struct Case {
    std::string rules;
    int indent;
    std::string text;
  };
  const Case cases[] = {
      {"", 16, "GUEST:\n" + b24 + "\t\"/\": RW"},
      {"::|USER:PWD:rw:docs:r", 16,
       "GUEST:\n" + b24 + "\t\"/\": _\n" + b16 + "\tUSER:\n" + b24 + "\t\"/\": RW\n" + b24 +
           "\t\"/docs\": R"},
      // Byte order everywhere: "/" before "Zed", "GUEST" before "a"; an account named "GUEST"
      // gets a second heading.
      {"::r:Zed:rw|a:p:|GUEST:p:w", 4,
       "GUEST:\n" + b12 + "\t\"/\": R\n" + b12 + "\t\"/Zed\": RW\n" + "    \tGUEST:\n" + b12 +
           "\t\"/\": W\n" + "    \ta:\n" + b12 + "\t\"/\": _"},
  };
  for (const Case& c : cases) {
    Authority authority;
    ASSERT_TRUE(parseAccessRules(authority, c.rules)) << c.rules;
    EXPECT_EQ(authority.formatRules(c.indent), c.text) << c.rules;
  }
}

}  // namespace
}  // namespace vexo::access
