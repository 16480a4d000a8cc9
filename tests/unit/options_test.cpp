/*
 * Feeds argument lists to parseCommandLine and checks the outcome: Exit with a code and the text
 * to print, or Run with the options filled in. The fixture supplies a real directory, file and
 * links for the path checks, and parse() fixes the program name and a default width. Usage text is
 * also requested directly from usageText, so that its columns and wrapping can be measured at
 * other widths.
 */
#include "server/options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace vexo::server {
namespace {

namespace fs = std::filesystem;

// A directory with a subdirectory, a file and links to both.
class OptionsTest : public ::testing::Test {
 protected:
  // Links to directories and to files need different calls because Windows keeps the two kinds
  // apart.
  void SetUp() override {
    fs::create_directories(root_ / "dir");
    std::ofstream(root_ / "notes.txt") << "x";
    fs::create_directory_symlink(root_ / "dir", root_ / "dirlink");
    fs::create_symlink(root_ / "notes.txt", root_ / "filelink");
  }

  std::string at(const std::string& name) const { return (root_ / name).string(); }

  testing::TempDir root_{"vexo-options"};
};

ParseOutcome parse(std::vector<std::string> args, int width = 80) {
  return parseCommandLine(args, "vexo", width);
}

TEST_F(OptionsTest, ReportsErrorsWithExitCodeOne) {
  const std::string missing = at("missing");
  // Each message is the middle of errText; the prefix and the hint are added in the loop. With two
  // faults in a row, as in --bogus=1 before --port=x, the first is expected, and after -- even
  // --help is a plain argument. Among the ports, 4294967296 is one more than 32 bits hold, 08 has
  // a digit that octal lacks, and 0x has no digits.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown long flag '--bogus'"},
      {{"--bogus=1", "--port=x"}, "unknown long flag '--bogus'"},
      {{"-p", "80"}, "unknown short flag '-p'"},
      {{"--path"}, "expected argument for flag '--path'"},
      {{"--port", "--path=/"}, "expected argument for flag '--port'"},
      {{"foo"}, "unexpected argument 'foo'"},
      {{"--", "--port=1"}, "unexpected argument '--port=1'"},
      {{"--", "--help"}, "unexpected argument '--help'"},
      {{"--port=1", "--port", "2"}, "flag 'port' cannot be repeated"},
      {{"--rule=a", "--rule=a"}, "flag 'rule' cannot be repeated"},
      {{"--path", missing}, "path '" + missing + "' does not exist"},
      {{"--path=" + at("notes.txt/x")}, "path '" + at("notes.txt/x") + "' does not exist"},
      {{"--path=" + at("notes.txt")}, "'notes.txt' is a file"},
      {{"--path", at("filelink")}, "'filelink' is a file"},
      {{"--port=abc"}, "invalid port 'abc': not an unsigned 32-bit number"},
      {{"--port="}, "invalid port '': not an unsigned 32-bit number"},
      {{"--port=-1"}, "invalid port '-1': not an unsigned 32-bit number"},
      {{"--port=4294967296"}, "invalid port '4294967296': not an unsigned 32-bit number"},
      {{"--port=08"}, "invalid port '08': not an unsigned 32-bit number"},
      {{"--port=0x"}, "invalid port '0x': not an unsigned 32-bit number"},
      {{"--port=12ab"}, "invalid port '12ab': not an unsigned 32-bit number"},
  };
  for (const auto& [args, message] : cases) {
    auto outcome = parse(args);
    EXPECT_EQ(outcome.kind, ParseOutcome::Exit) << message;
    EXPECT_EQ(outcome.exitCode, 1) << message;
    EXPECT_EQ(outcome.errText, "vexo: error: " + message + ", try --help\n");
  }
}

TEST_F(OptionsTest, HelpAndVersionWinOverEveryError) {
  // The width must equal the default of parse(), or the line breaks would differ from those in the
  // outcome.
  const std::string usage = usageText("vexo", 80);
  // Of --help and --version the one given first wins, as the two mixed rows show; bad flags, bad
  // values and stray arguments ahead of them do not count.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--version"}, "1.0\n"},
      {{"--help"}, usage},
      {{"--help-long"}, usage},
      {{"--port=abc", "--bogus", "-x", "--version"}, "1.0\n"},
      {{"--path=" + at("missing"), "stray", "--help"}, usage},
      {{"--help", "--version"}, usage},
      {{"--version", "--help"}, "1.0\n"},
      {{"--version", "--version"}, "1.0\n"},
  };
  for (const auto& [args, text] : cases) {
    auto outcome = parse(args);
    EXPECT_EQ(outcome.kind, ParseOutcome::Exit) << args.back();
    EXPECT_EQ(outcome.exitCode, 0) << args.back();
    EXPECT_EQ(outcome.errText, text) << args.back();
  }
}

TEST_F(OptionsTest, ReadsValuesJoinedOrSeparate) {
  // The link's own path is kept, not its target's. An empty string and a lone - are accepted as
  // separate values, a closing -- with nothing after it is no error, and 0x1F90 is 4096 + 3840 +
  // 144 = 8080.
  auto outcome = parse({"--path", at("dirlink"), "--port=0x1F90", "--allow", "", "--rule=a:b:rw",
                        "--file", "-", "--"});
  ASSERT_EQ(outcome.kind, ParseOutcome::Run) << outcome.errText;
  EXPECT_EQ(outcome.options.path, at("dirlink"));
  EXPECT_EQ(outcome.options.port, 8080u);
  EXPECT_EQ(outcome.options.allow, "");
  EXPECT_EQ(outcome.options.rule, "a:b:rw");
  EXPECT_EQ(outcome.options.file, "-");

  auto defaults = parse({});
  ASSERT_EQ(defaults.kind, ParseOutcome::Run);
  EXPECT_EQ(defaults.options.path, ".");
  EXPECT_EQ(defaults.options.port, 80u);
  // The joined string is empty only if all three are.
  EXPECT_EQ(defaults.options.allow + defaults.options.rule + defaults.options.file, "");

  // The prefix picks the base: 0x or 0X means hexadecimal and a leading 0 octal, so 017620 is 4096
  // + 3584 + 384 + 16 = 8080. The limit is that of 32 bits, so 70000 passes.
  const std::pair<std::string, std::uint32_t> ports[] = {
      {"8080", 8080},
      {"0x1f90", 8080},
      {"0X1F90", 8080},
      {"017620", 8080},
      {"0", 0},
      {"00", 0},
      {"4294967295", 4294967295u},
      {"70000", 70000},
      {"0xFFFFFFFF", 4294967295u},
  };
  for (const auto& [text, port] : ports) {
    auto parsed = parse({"--port", text});
    ASSERT_EQ(parsed.kind, ParseOutcome::Run) << text << ": " << parsed.errText;
    EXPECT_EQ(parsed.options.port, port) << text;
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(OptionsUsageTest, ListsVisibleOptionsInOrderInTwoColumns) {
  const std::string usage = usageText("vexo", 200);
  EXPECT_TRUE(usage.starts_with("usage: vexo [<flags>]\n\nFlags:\n")) << usage;

  const char* labels[] = {"--help ",      "--path=DIRECTORY ", "--port=PORT ", "--allow=LIST ",
                          "--rule=LIST ", "--file=FILE ",      "--version "};
  std::size_t previous = 0;
  std::size_t column = 0;
  for (const char* label : labels) {
    // The match begins at the line break, so the line starts at at + 1 and the dashes at at + 3.
    // The space ending each label keeps --help from matching --help-long.
    std::size_t at = usage.find(std::string("\n  ") + label);
    ASSERT_NE(at, std::string::npos) << label;
    EXPECT_GT(at, previous) << label;
    previous = at;
    std::size_t lineEnd = usage.find('\n', at + 1);
    // Skips the label, then the padding. With no help text beside the label this would stop at the
    // line break, and the check against lineEnd would fail.
    std::size_t helpAt = usage.find_first_not_of(' ', usage.find(' ', at + 3));
    if (column == 0) column = helpAt - at - 1;
    EXPECT_EQ(helpAt - at - 1, column) << label;
    EXPECT_LT(helpAt, lineEnd);
  }
  for (const char* hidden : {"\n  --help-long", "\n  --help-man", "\n  --completion"})
    EXPECT_EQ(usage.find(hidden), std::string::npos) << hidden;

  // A help text's own line breaks stay, continued at the help column.
  const std::string pad(column, ' ');
  // The label and its two leading spaces take 13 characters; padding fills the rest up to the help
  // column.
  EXPECT_NE(usage.find("  --port=PORT" + std::string(column - 13, ' ') +
                       "HTTP listening port(Default is 80).\n"),
            std::string::npos);
  EXPECT_NE(
      usage.find("\n\n" + pad + "White list mode: \"listitem1[,listitem2,...]\"\n" + pad +
                 "e.g. \"192.168.1.2-192.168.1.10,192.169.1.222\" allows this 10 addresses.\n"),
      std::string::npos);
  EXPECT_NE(usage.find("\n" + pad + " 1,USER and PWD is account name and password\n"),
            std::string::npos);
}

TEST(OptionsUsageTest, WrapsHelpToTheConsoleWidth) {
  const std::string wide = usageText("vexo", 1000);
  const std::string narrow = usageText("vexo", 50);
  auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
  };
  // Wrapping only moves line breaks.
  EXPECT_EQ(words(wide), words(narrow));
  EXPECT_GT(lines(narrow).size(), lines(wide).size());

  // Entry 3 is the first option, after the usage line, a blank line and the Flags heading; its
  // help starts with Show.
  std::size_t column = lines(narrow)[3].find("Show");
  for (const auto& line : lines(narrow)) {
    std::size_t start = line.find_first_not_of(' ');
    // A single long word cannot be broken, so it may pass the limit. A blank line has no start and
    // is not counted as one word, but its size of 0 fits anyway.
    bool oneWord = start != std::string::npos && line.find(' ', start) == std::string::npos;
    if (!oneWord) {
      EXPECT_LE(line.size(), 50u) << line;
    }
    // Option lines have two leading spaces, so three mean a continuation, which the help text may
    // indent further.
    if (line.starts_with("   ")) {
      EXPECT_GE(start, column) << line;
    }
  }
}

TEST_F(OptionsTest, HiddenOptionsPrintManPageAndCompletion) {
  auto man = parse({"--help-man"});
  EXPECT_EQ(man.exitCode, 0);
  EXPECT_TRUE(man.errText.starts_with(".TH vexo 1")) << man.errText;
  for (const char* part : {".SH \"NAME\"", ".SH \"SYNOPSIS\"", ".SH \"OPTIONS\"",
                           "\\-\\-path=DIRECTORY", "HTTP listening port(Default is 80)."})
    EXPECT_NE(man.errText.find(part), std::string::npos) << part;

  for (const char* option : {"--completion-bash", "--completion-script-bash"}) {
    auto script = parse({option});
    EXPECT_EQ(script.exitCode, 0);
    EXPECT_NE(script.errText.find("complete -F"), std::string::npos);
    EXPECT_NE(script.errText.find("--help --path --port --allow --rule --file --version"),
              std::string::npos);
  }
}

// A trailing separator is skipped, but a lone one is kept as the name. The backslash rows are for
// Windows, since elsewhere a backslash is an ordinary character in a name.
TEST(OptionsProgramNameTest, TakesTheLastPathComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"vexo", "vexo"},
      {"/usr/local/bin/vexo", "vexo"},
      {"./build/vexo", "vexo"},
      {"dir/vexo/", "vexo"},
      {"/", "/"},
#ifdef _WIN32
      {"C:\\Tools\\vexo.exe", "vexo.exe"},
      {"D:\\Share\\", "Share"},
#endif
  };
  for (const auto& [argv0, name] : cases) EXPECT_EQ(programName(argv0), name) << argv0;
}

}  // namespace
}  // namespace vexo::server
