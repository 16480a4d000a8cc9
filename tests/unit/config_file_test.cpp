#include "server/config_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vexo::server {
namespace {

namespace fs = std::filesystem;
using access::RuleSet;
using Rules = std::map<std::string, RuleSet>;

// A command-line state that each test lets a configuration file overwrite.
class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vexo_config_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "share");
    settings_.sharedDir = "/command/line/dir";
    settings_.port = 8000;
    ASSERT_TRUE(access::parseAccessRules(authority_, "::r|cmd:pw:rw"));
    ASSERT_TRUE(access::parseAllowAddresses(lists_, "1.1.1.1"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& text) {
    const fs::path file = dir_ / "vexo.ini";
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  void apply(const std::string& text) {
    parseConfigurationFile(write(text), settings_, authority_, lists_);
  }
  void expectCommandLineState() {
    EXPECT_EQ(settings_.sharedDir, "/command/line/dir");
    EXPECT_EQ(settings_.port, 8000u);
    EXPECT_EQ(lists_.allow, std::vector<std::string>{"1.1.1.1"});
    EXPECT_TRUE(lists_.ban.empty());
    EXPECT_EQ(authority_.accounts.count("cmd"), 1u);
  }

  fs::path dir_;
  Settings settings_;
  access::Authority authority_;
  access::AddressLists lists_;
};

TEST_F(ConfigFileTest, FileThatDoesNotLoadChangesNothing) {
  parseConfigurationFile("", settings_, authority_, lists_);
  expectCommandLineState();
  parseConfigurationFile((dir_ / "missing.ini").string(), settings_, authority_, lists_);
  expectCommandLineState();
  // One line without "=" or ":" spoils the well-formed ones around it.
  apply("port = 9000\npath = .\nthis line is bad\nrule = ::\nallow = 2.2.2.2\n");
  expectCommandLineState();
}

TEST_F(ConfigFileTest, KeysOutsideDefaultSectionIgnored) {
  apply("[server]\nport = 9000\npath = .\nallow = 2.2.2.2\nrule = ::\n");
  expectCommandLineState();
}

TEST_F(ConfigFileTest, PortValues) {
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"port = 8080", 8080},
      {"PORT = 8080", 8080},
      {"port = 4294967295", 4294967295u},
      {"port = 0", 8000},
      {"port = 0x50", 8000},
      {"port = 80a", 8000},
      {"port = 4294967296", 8000},
      {"port = -1", 8000},
      {"port = +80", 8000},
      {"port =", 8000},
      {"other = 1", 8000},
  };
  for (const auto& [line, port] : cases) {
    settings_.port = 8000;
    apply(line + "\n");
    EXPECT_EQ(settings_.port, port) << line;
  }
}

TEST_F(ConfigFileTest, PathKeptAsWrittenWhenDirectory) {
  const std::string share = (dir_ / "share").string();
  std::ofstream(dir_ / "file.txt") << "x";
  const std::pair<std::string, std::string> cases[] = {
      {"path = .", "."},
      {"path = " + share, share},
      {"path = " + (dir_ / "file.txt").string(), "/command/line/dir"},
      {"path = " + (dir_ / "nothing").string(), "/command/line/dir"},
      {"path =", "/command/line/dir"},
  };
  for (const auto& [line, expected] : cases) {
    settings_.sharedDir = "/command/line/dir";
    apply(line + "\nport = 9000\n");
    EXPECT_EQ(settings_.sharedDir, expected) << line;
    EXPECT_EQ(settings_.port, 9000u) << line;  // each key is applied on its own
  }
}

TEST_F(ConfigFileTest, AllowReplacesBothLists) {
  apply("allow =    \n");
  expectCommandLineState();

  apply("allow = not(10.0.0.1, 10.0.0.2)\n");
  EXPECT_TRUE(lists_.allow.empty());
  EXPECT_EQ(lists_.ban, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  // A failing item keeps those parsed before it.
  apply("allow = 10.0.0.1 - 10.0.0.9, bad, 3.3.3.3\n");
  EXPECT_EQ(lists_.allow, std::vector<std::string>{"10.0.0.1-10.0.0.9"});
  EXPECT_TRUE(lists_.ban.empty());
}

TEST_F(ConfigFileTest, RuleResetsStoreFirst) {
  const RuleSet guestDefault{{"/", "RW"}};
  struct Case {
    std::string line;
    std::map<std::string, std::string> accounts;
    Rules rules;
  };
  const Case cases[] = {
      {"rule = \t \n", {{"cmd", "pw"}}, {{"", {{"/", "R"}}}, {"cmd", {{"/", "RW"}}}}},
      {"rule = a:p:r", {{"a", "p"}}, {{"", guestDefault}, {"a", {{"/", "R"}}}}},
      // The second entry fails: the first stays beside the default guest rule.
      {"rule = a:p:r|b:q", {{"a", "p"}}, {{"", guestDefault}, {"a", {{"/", "R"}}}}},
      {"rule = ::|a:p:r|b:q", {{"a", "p"}}, {{"", {{"/", ""}}}, {"a", {{"/", "R"}}}}},
      // Unquoted "#" cuts the value; the entry holding it fails.
      {"rule = ::r|a:p#ss:rw|b:q:r", {}, {{"", {{"/", "R"}}}}},
      {"rule = \"\"\"::r|a:p#s;s:rw\"\"\"",
       {{"a", "p#s;s"}},
       {{"", {{"/", "R"}}}, {"a", {{"/", "RW"}}}}},
  };
  for (const Case& c : cases) {
    authority_.reset();
    ASSERT_TRUE(access::parseAccessRules(authority_, "::r|cmd:pw:rw"));
    apply(c.line + "\n");
    EXPECT_EQ(authority_.accounts, c.accounts) << c.line;
    EXPECT_EQ(authority_.rules, c.rules) << c.line;
  }
}

}  // namespace
}  // namespace vexo::server
