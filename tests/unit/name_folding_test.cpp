#include "access/name_folding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "access/authority.hpp"
#include "core/platform_names.hpp"
#include "files/share_dir.hpp"
#include "links.hpp"
#include "temp_dir.hpp"

namespace vexo::access {
namespace {

TEST(NameFolding, FoldsTheSpellingsAFileSystemTakesForOneName) {
  const NameFolding none, fat{true, true, false}, all{true, true, true};
  struct Case {
    std::string_view name;
    const NameFolding& folding;
    std::string_view folded;
  } cases[] = {
      {"Secret.", none, "Secret."},
      {"secret", fat, "SECRET"},
      {"SeCrEt..", fat, "SECRET"},
      {"secret .", fat, "SECRET "},
      {"secret .", all, "SECRET"},
      {"ärger", fat, "ÄRGER"},
      {"straße", fat, "STRAßE"},  // one letter stays one letter, as file systems fold
      {"\xC5\xBF"
       "ecret",
       fat,
       "\xC5\xBF"
       "ECRET"},  // the long s is not an ASCII "S"
      {"a\xFF"
       "b",
       fat,
       "A\xFF"
       "B"},  // bytes that are not UTF-8 stay
      {"深", fat, "深"},
      {"...", fat, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(foldName(c.name, c.folding), c.folded) << c.name;
}

// Each file system's own table: exFAT's up-case table keeps the micro sign apart from the Greek
// mu (towupper does not), FAT's long names fold ASCII letters only.
TEST(NameFolding, LettersFoldByTheFileSystemsOwnTable) {
  using Letters = NameFolding::Letters;
  const NameFolding exfat{true, false, false, Letters::Exfat},
      fat{true, true, false, Letters::Ascii};
  struct Case {
    std::string_view name;
    const NameFolding& folding;
    std::string_view folded;
  } cases[] = {
      {"µusic", exfat, "µUSIC"},  // U+00B5 stays
      {"μusic", exfat, "ΜUSIC"},  // U+03BC is the Greek small mu
      {"ärger ÿ", exfat, "ÄRGER Ÿ"},
      {"ǆ", exfat, "Ǆ"},
      {"\xC4\xB1\xC5\xBF", exfat, "\xC4\xB1\xC5\xBF"},  // dotless i, long s: no ASCII targets
      {"\xF0\x90\x90\xA8", exfat, "\xF0\x90\x90\xA8"},  // beyond 16 bits: not in the table
      {"ärger.", fat, "äRGER"},
  };
  for (const auto& c : cases) EXPECT_EQ(foldName(c.name, c.folding), c.folded) << c.name;
  EXPECT_EQ(exfatUpcase(u'a'), u'A');
  EXPECT_EQ(exfatUpcase(0x00B5), 0x00B5);

  Authority store;
  ASSERT_TRUE(parseAccessRules(store, "::rw:\xCE\x9Cusic:"));  // Greek capital mu
  store.nameFolding = exfat;
  EXPECT_EQ(store.getAccessMask("", "/µusic/x"), "RW");
  EXPECT_EQ(store.getAccessMask("", "/μUSIC/x"), "");
}

// Where the file system's own folding is unknown, the entry a name opens decides.
TEST(NameFolding, ANameIsJudgedByTheEntryItOpens) {
  namespace fs = std::filesystem;
  const vexo::testing::TempDir dir("vexo-identity");
  fs::create_directories(dir / "secret");
  fs::create_directories(dir / "other");
  std::ofstream(dir / "notes.txt") << "n";
  // Two names of one entry (one already where the file system ignores letter case).
  if (!fs::exists(dir / "NOTES.TXT")) fs::create_hard_link(dir / "notes.txt", dir / "NOTES.TXT");
  // A link is an entry of its own.
  const bool linked = vexo::testing::makeLink("secret", dir / "alias");
  auto same = files::sameTopEntry(dir.string());
  ASSERT_TRUE(same);
  EXPECT_TRUE(same("secret", "secret"));
  EXPECT_TRUE(same("NOTES.TXT", "notes.txt"));
  EXPECT_FALSE(same("other", "secret"));
  if (linked) {
    EXPECT_FALSE(same("alias", "secret"));
  }
  EXPECT_FALSE(same("missing", "secret"));
  EXPECT_FALSE(same("..", "secret"));

  Authority store;
  ASSERT_TRUE(parseAccessRules(store, "::rw:secret::notes.txt:r"));
  store.opensSame = same;
  EXPECT_EQ(store.getAccessMask("", "/NOTES.TXT"), "R");
  EXPECT_EQ(store.getAccessMask("", "/other/x"), "RW");
  EXPECT_EQ(store.getAccessMask("", "/alias/x"), "RW");
}

TEST(NameFolding, RulesHoldForEverySpellingOfAFoldedName) {
  Authority store;
  ASSERT_TRUE(parseAccessRules(store, "::r:secret::Public:rw|bob:pw:rw:Secret:r"));
  // Exact names only, as on a file system that keeps cases apart.
  EXPECT_EQ(store.getAccessMask("", "/SECRET/s.txt"), "R");
  store.nameFolding = {true, true, false};
  struct Case {
    std::string_view account, path, mask;
  } cases[] = {
      {"", "/secret/s.txt", ""}, {"", "/SECRET/s.txt", ""},
      {"", "SeCrEt.", ""},       {"", "/secret../x", ""},
      {"", "/public", "RW"},     {"", "/PUBLIC./a", "RW"},
      {"", "/other", "R"},       {"", "/", "R"},
      {"bob", "/secret/x", "R"}, {"bob", "/Secret/x", "R"},
      {"bob", "/pub", "RW"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store.getAccessMask(c.account, c.path), c.mask) << c.account << " " << c.path;
}

TEST(NameFolding, AFileSystemThatKeepsNamesApartIsSeenAsSuch) {
  namespace fs = std::filesystem;
  if (core::hasNameAliases()) GTEST_SKIP() << "Windows keeps no two names apart by letter case";
  const vexo::testing::TempDir dir("vexo-folding");
  // An empty share is probed with a directory of its own, which is removed again.
  EXPECT_FALSE(files::probeNameFolding(dir.string()).folding.any());
  EXPECT_TRUE(fs::is_empty(dir));
  fs::create_directories(dir / "Docs");
  fs::create_directories(dir / "DOCS");
  EXPECT_FALSE(files::probeNameFolding(dir.string()).folding.any());
}

}  // namespace
}  // namespace vexo::access
