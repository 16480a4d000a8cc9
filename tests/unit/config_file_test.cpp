/*
 * Loads small configuration files over a prepared command-line state and checks what changes, what
 * is only warned about and what stops start-up. The fixture holds the settings, accounts and
 * address lists that parseConfigurationFile updates in place; a successful load returns its
 * warnings, a failed one a message. An unusable port or path keeps the old value with a warning,
 * whereas a bad allow or rule value refuses the file. Tests that loop over cases sharing this
 * state restore the part they compare before each load.
 */
#include "server/config_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "temp_dir.hpp"

namespace vexo::server {
namespace {

namespace fs = std::filesystem;
using access::RuleSet;
using Rules = std::map<std::string, RuleSet>;

// A command-line state that each test lets a configuration file overwrite.
class ConfigFileTest : public ::testing::Test {
 protected:
  // These values differ from the ones the test files set, so an overwritten setting can be told
  // from an untouched one.
  void SetUp() override {
    fs::create_directories(dir_ / "share");
    settings_.sharedDir = "/command/line/dir";
    settings_.port = 8000;
    ASSERT_TRUE(access::parseAccessRules(authority_, "::r|cmd:pw:rw"));
    ASSERT_TRUE(access::parseAllowAddresses(lists_, "1.1.1.1"));
  }

  std::string write(const std::string& text) {
    const fs::path file = dir_ / "vexo.ini";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. Each call replaces the same file, and binary mode keeps line ends as
    // given.
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  // The warnings of a file that loads, or the message that stops start-up.
  std::expected<std::vector<std::string>, std::string> apply(const std::string& text) {
    return parseConfigurationFile(write(text), settings_, authority_, lists_);
  }
  void expectCommandLineState() {
    EXPECT_EQ(settings_.sharedDir, "/command/line/dir");
    EXPECT_EQ(settings_.port, 8000u);
    EXPECT_EQ(lists_.allow, std::vector<std::string>{"1.1.1.1"});
    EXPECT_TRUE(lists_.ban.empty());
    // A rule value that was applied would first have reset the store and dropped "cmd", so its
    // presence shows that no rule took effect.
    EXPECT_EQ(authority_.accounts.count("cmd"), 1u);
  }

  testing::TempDir dir_{"vexo-config"};
  Settings settings_;
  access::Authority authority_;
  access::AddressLists lists_;
};

TEST_F(ConfigFileTest, NoFileChangesNothing) {
  // An empty file name means that no configuration file was given, which is a success without
  // warnings.
  const auto outcome = parseConfigurationFile("", settings_, authority_, lists_);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->empty());
  expectCommandLineState();
}

TEST_F(ConfigFileTest, FileThatDoesNotLoadStopsStartUp) {
  const std::string missing = (dir_ / "missing.ini").string();
  // The names come from functions so that a file is written only when its case runs.
  const std::pair<std::function<std::string()>, std::string> cases[] = {
      {[&] { return missing; }, "cannot open"},
      {[&] { return dir_.string(); }, "is a directory"},
      // One line without "=" or ":" spoils the well-formed ones around it.
      {[&] { return write("port = 9000\npath = .\nthis line is bad\nrule = ::\n"); }, "line 3"},
  };
  for (const auto& [file, problem] : cases) {
    const std::string name = file();
    const auto outcome = parseConfigurationFile(name, settings_, authority_, lists_);
    ASSERT_FALSE(outcome) << name;
    EXPECT_NE(outcome.error().find("--file=\"" + name + "\""), std::string::npos)
        << outcome.error();
    EXPECT_NE(outcome.error().find(problem), std::string::npos) << outcome.error();
    // In the last case a valid port and path stand before the bad line, yet neither is applied:
    // the whole file has to be well formed before any value takes effect.
    expectCommandLineState();
  }
}

TEST_F(ConfigFileTest, KeysOutsideDefaultSectionIgnored) {
  const auto outcome = apply("[server]\nport = 9000\npath = .\nallow = 2.2.2.2\nrule = ::\n");
  ASSERT_TRUE(outcome);
  // Each is named on a warning line, so that a file meant to restrict access is not silently
  // ignored.
  ASSERT_EQ(outcome->size(), 4u);
  for (const auto& key : {"allow", "path", "port", "rule"}) {
    // The search covers all warnings, so their order is not part of what is checked.
    EXPECT_TRUE(std::any_of(outcome->begin(), outcome->end(), [&](const std::string& line) {
      return line.starts_with("warning: --file=") &&
             line.find("key \"" + std::string(key) + "\" in section [server] ignored") !=
                 std::string::npos;
    })) << key;
  }
  expectCommandLineState();
}

TEST_F(ConfigFileTest, KeysNeverReadAreNamedOnce) {
  // Key names ignore case, and [DEFAULT] names the section that keys without a heading belong to.
  // "Port" is therefore read in the second case and only "allowed" draws a warning. The reference
  // case also relies on /tmp being a directory, or the path itself would be warned about.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"rules = ::\n", {"unknown key \"rules\" ignored"}},
      {"[DEFAULT]\nPort = 9000\nallowed = 1.1.1.1\n", {"unknown key \"allowed\" ignored"}},
      {"[extra]\nnote = x\n", {"unknown key \"note\" in section [extra] ignored"}},
      // A key that a read value refers to is read through the reference.
      {"base = /tmp\npath = %(BASE)s\n", {}},
      {"port = 9000\n", {}},
  };
  for (const auto& [text, expected] : cases) {
    const auto outcome = apply(text);
    ASSERT_TRUE(outcome) << text;
    ASSERT_EQ(outcome->size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_TRUE((*outcome)[i].starts_with("warning: --file=\"") &&
                  (*outcome)[i].ends_with(expected[i]))
          << (*outcome)[i];
  }
}

TEST_F(ConfigFileTest, PortValues) {
  // A port that cannot be used is left alone with one warning line.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"port = 8080", 8080}, {"PORT = 8080", 8080},    {"port = 65535", 65535},
      {"port = 0", 0},       {"port = 0x50", 0},       {"port = 80a", 0},
      {"port = 65536", 0},   {"port = 4294967296", 0}, {"port = -1", 0},
      {"port = +80", 0},     {"port =", 8000},
  };
  // A 0 in the table means "refused": the old port stays and one warning appears, for "port = 0"
  // as well. The values 65536 and 4294967296 would become 0 if cut to 16 or 32 bits, and must be
  // refused, not wrapped. An empty value counts as not given, so it keeps 8000 silently.
  for (const auto& [line, port] : cases) {
    settings_.port = 8000;
    const auto outcome = apply(line + "\n");
    ASSERT_TRUE(outcome) << line;
    if (port == 0) {
      EXPECT_EQ(settings_.port, 8000u) << line;
      ASSERT_EQ(outcome->size(), 1u) << line;
      EXPECT_TRUE(outcome->front().starts_with("warning: ")) << outcome->front();
      // Skips the seven characters of "port = " to leave the value, such as "80a". The shorter
      // line "port =" must not reach this branch, because substr throws when it starts past the
      // end.
      EXPECT_NE(outcome->front().find("port \"" + line.substr(7) + "\""), std::string::npos)
          << outcome->front();
    } else {
      EXPECT_EQ(settings_.port, port) << line;
      EXPECT_TRUE(outcome->empty()) << line;
    }
  }
}

TEST_F(ConfigFileTest, PathKeptAsWrittenWhenDirectory) {
  const std::string share = (dir_ / "share").string();
  std::ofstream(dir_ / "file.txt") << "x";
  struct Case {
    std::string line, expected;
    bool warned;
  };
  // A relative directory stays relative. A regular file and a missing path are both refused with
  // one warning, while an empty value keeps the old directory without any.
  const Case cases[] = {
      {"path = .", ".", false},
      {"path = " + share, share, false},
      {"path = " + (dir_ / "file.txt").string(), "/command/line/dir", true},
      {"path = " + (dir_ / "nothing").string(), "/command/line/dir", true},
      {"path =", "/command/line/dir", false},
  };
  for (const auto& c : cases) {
    // An earlier case may have replaced the directory, and the refused ones must be seen to keep
    // this value.
    settings_.sharedDir = "/command/line/dir";
    const auto outcome = apply(c.line + "\nport = 9000\n");
    ASSERT_TRUE(outcome) << c.line;
    EXPECT_EQ(settings_.sharedDir, c.expected) << c.line;
    EXPECT_EQ(outcome->size(), c.warned ? 1u : 0u) << c.line;
    EXPECT_EQ(settings_.port, 9000u) << c.line;  // start-up goes on with the other keys
  }
}

TEST_F(ConfigFileTest, AllowReplacesBothLists) {
  // A value of nothing but blanks counts as not given, so the command line's lists survive.
  ASSERT_TRUE(apply("allow =    \n"));
  expectCommandLineState();

  ASSERT_TRUE(apply("allow = not(10.0.0.1, 10.0.0.2)\n"));
  EXPECT_TRUE(lists_.allow.empty());
  EXPECT_EQ(lists_.ban, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(ConfigFileTest, ValueThatDoesNotParseStopsStartUp) {
  // Typos in a file meant to restrict access must not leave everybody in.
  const std::pair<std::string, std::string> cases[] = {
      {"allow = 10.0.0.1 - 10.0.0.9, bad, 3.3.3.3", "allow \"10.0.0.1-10.0.0.9,bad,3.3.3.3\""},
      {"allow = not(10.0.0.1", "allow \"not(10.0.0.1\""},
      {"rule = a:p:r|b:q", "rule"},
      // Unquoted "#" cuts the value; the entry holding it fails.
      {"rule = ::r|a:p#ss:rw|b:q:r", "rule"},
  };
  // The allow message quotes the value with its spaces removed, whereas the rule message gives the
  // key without the value. In the last case the cut leaves "::r|a:p", whose second entry has two
  // fields where three are required.
  for (const auto& [line, problem] : cases) {
    const auto outcome = apply(line + "\n");
    ASSERT_FALSE(outcome) << line;
    EXPECT_NE(outcome.error().find(problem), std::string::npos) << outcome.error();
    if (line.starts_with("rule")) {  // the value holds passwords: never on the console
      EXPECT_EQ(outcome.error().find("a:p"), std::string::npos) << outcome.error();
    }
  }
}

TEST_F(ConfigFileTest, RuleResetsStoreFirst) {
  struct Case {
    std::string line;
    std::map<std::string, std::string> accounts;
    Rules rules;
  };
  // A blank value leaves the command line's rules alone. Any other value starts from the initial
  // store: "a:p:r" drops "cmd" and also returns the guest from R to the default RW. Triple quotes
  // let a password contain "#" and ";".
  const Case cases[] = {
      {"rule = \t \n", {{"cmd", "pw"}}, {{"", {{"/", "R"}}}, {"cmd", {{"/", "RW"}}}}},
      {"rule = a:p:r", {{"a", "p"}}, {{"", {{"/", "RW"}}}, {"a", {{"/", "R"}}}}},
      {"rule = \"\"\"::r|a:p#s;s:rw\"\"\"",
       {{"a", "p#s;s"}},
       {{"", {{"/", "R"}}}, {"a", {{"/", "RW"}}}}},
  };
  for (const Case& c : cases) {
    // Without this reset the next parse would fail, since "cmd" is already defined and a repeated
    // account name is refused.
    authority_.reset();
    ASSERT_TRUE(access::parseAccessRules(authority_, "::r|cmd:pw:rw"));
    ASSERT_TRUE(apply(c.line + "\n")) << c.line;
    EXPECT_EQ(authority_.accounts, c.accounts) << c.line;
    EXPECT_EQ(authority_.rules, c.rules) << c.line;
  }
}

TEST_F(ConfigFileTest, ReferencesThatExplodeStopStartUp) {
  // The loop adds eight characters at a time to the seven already there and ends with 1024
  // references. Each round of expansion would multiply them by 1024, passing a million after two
  // rounds, so the file has to be refused by nesting depth instead of being expanded in full.
  std::string selfReference = "rule = ";
  while (selfReference.size() < 8 * 1024) selfReference += "%(rule)s";
  const auto outcome = apply(selfReference + "\n");
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("--file="), std::string::npos) << outcome.error();
  EXPECT_NE(outcome.error().find("rule: references nest deeper"), std::string::npos)
      << outcome.error();
  expectCommandLineState();
}

}  // namespace
}  // namespace vexo::server
