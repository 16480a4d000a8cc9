#include "access/name_folding.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "access/authority.hpp"
#include "files/share_dir.hpp"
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
