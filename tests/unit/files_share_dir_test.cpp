#include "files/share_dir.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>

#include "access/authority.hpp"
#include "core/platform_names.hpp"
#include "core/posix_io.hpp"
#include "links.hpp"
#include "temp_dir.hpp"

namespace vexo::files {
namespace {

namespace fs = std::filesystem;

// A shared directory "share" and, beside it, "outside", which no change may reach. Every test runs
// with openat2 and with the step-by-step resolution of older kernels.
class ShareDirTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ShareDir::useStepwiseResolution(GetParam());
    fs::create_directories(share() / "docs");
    fs::create_directories(outside() / "inner");
    std::ofstream(outside() / "keep.txt") << "keep";
    std::ofstream(share() / "docs" / "a.txt") << "a";
    // Links the owner of the machine (or anyone with a writable folder) may have placed.
    linked_ = vexo::testing::makeLink(outside(), share() / "out") &&
              vexo::testing::makeLink("docs", share() / "alias");
  }
  void TearDown() override { ShareDir::useStepwiseResolution(false); }
  fs::path share() const { return top_ / "share"; }
  fs::path outside() const { return top_ / "outside"; }
  ShareDir open() const { return *ShareDir::open(share().string()); }
  bool outsideUntouched() const {
    return fs::exists(outside() / "keep.txt") && fs::exists(outside() / "inner") &&
           fs::directory_entry(outside()).is_directory() &&
           std::distance(fs::directory_iterator(outside()), fs::directory_iterator()) == 2;
  }

  vexo::testing::TempDir top_{"vexo-share-dir"};
  bool linked_ = false;
};

INSTANTIATE_TEST_SUITE_P(Resolution, ShareDirTest, ::testing::Values(false, true));

TEST_P(ShareDirTest, OpensDirectoriesBeneathTheShareButNeverThroughALink) {
  ShareDir dir = open();
  EXPECT_TRUE(dir.openDir({}));
  EXPECT_TRUE(dir.openDir({"docs"}));
  EXPECT_EQ(dir.openDir({"missing"}).error(), std::errc::no_such_file_or_directory);
  for (const Segments& bad : std::vector<Segments>{
           {".."}, {"docs", ".."}, {"."}, {""}, {"a/b"}, {std::string("docs\0x", 6)}})
    EXPECT_EQ(dir.openDir(bad).error(), std::errc::invalid_argument);
  if (!linked_) GTEST_SKIP() << vexo::testing::kNoLinks;
  EXPECT_EQ(dir.openDir({"out"}).error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(dir.openDir({"out", "inner"}).error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(dir.openDir({"alias"}).error(), std::errc::too_many_symbolic_link_levels);
  // What the listing asks, by the same resolution.
  for (const Segments& linked : std::vector<Segments>{{"out"}, {"out", "inner"}, {"alias"}})
    EXPECT_TRUE(reachedThroughLink(share().string(), linked)) << linked.size();
  for (const Segments& direct : std::vector<Segments>{{}, {"docs"}, {"missing"}})
    EXPECT_FALSE(reachedThroughLink(share().string(), direct)) << direct.size();
}

TEST_P(ShareDirTest, CreatesDirectoriesOnlyInsideTheShare) {
  ShareDir dir = open();
  ASSERT_TRUE(dir.createDirs({"new", "deeper", "still"}));
  EXPECT_TRUE(fs::is_directory(share() / "new" / "deeper" / "still"));
  EXPECT_TRUE(dir.createDirs({"new", "deeper"}));  // already there: no failure
  if (!linked_) GTEST_SKIP() << vexo::testing::kNoLinks;
  EXPECT_FALSE(dir.createDirs({"out", "made"}));
  EXPECT_FALSE(dir.createDirs({"alias", "made"}));
  EXPECT_FALSE(fs::exists(share() / "docs" / "made"));
  EXPECT_TRUE(outsideUntouched());
}

TEST_P(ShareDirTest, RemovesEntriesAndLinksButNothingTheyPointTo) {
  if (!linked_) GTEST_SKIP() << vexo::testing::kNoLinks;
  ShareDir dir = open();
  EXPECT_FALSE(dir.remove({"out", "keep.txt"}));
  EXPECT_FALSE(dir.remove({"out", "inner"}));
  EXPECT_TRUE(outsideUntouched());
  // A link inside a removed tree goes as itself.
  ASSERT_TRUE(vexo::testing::makeLink(outside(), share() / "docs" / "to-outside"));
  ASSERT_TRUE(dir.remove({"out"}));
  ASSERT_TRUE(dir.remove({"docs"}));
  EXPECT_TRUE(outsideUntouched());
  EXPECT_FALSE(fs::exists(share() / "docs"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(share() / "out")));
  EXPECT_TRUE(fs::exists(fs::symlink_status(share() / "alias")));  // dangling now, still there
  ASSERT_TRUE(dir.remove({"alias"}));
  EXPECT_EQ(dir.remove({"alias"}).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(dir.remove({}).error(), std::errc::invalid_argument);
}

TEST_P(ShareDirTest, RemovesATreeDeeperThanAPathCanName) {
  if (GetParam()) GTEST_SKIP() << "removal does not depend on how paths are resolved";
  // Built level by level: the whole path is far longer than the kernel takes in one call, and the
  // tree is deeper than the descriptors a removal holds at once.
  namespace of = core::open_flags;
  constexpr int kDepth = 300;
  const std::string name(40, 'd');
  core::UniqueFd fd = *core::openAt(core::kCurrentDir, share().string(), of::kDirectory);
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_TRUE(core::makeDirAt(fd.get(), name));
    ASSERT_TRUE(core::openAt(fd.get(), "f.txt", of::kWriteOnly | of::kCreate));
    auto next = core::openAt(fd.get(), name, of::kDirectory);
    ASSERT_TRUE(next);
    fd = std::move(*next);
  }
  fd.reset();
  ASSERT_TRUE(open().remove({name}));
  EXPECT_FALSE(fs::exists(share() / name));
}

TEST(ShareDirNames, PlainNamesAreSingleSegments) {
  for (std::string_view name : std::vector<std::string_view>{"a", "a b", "..a", ".hidden", "深"})
    EXPECT_TRUE(isPlainName(name)) << name;
  for (std::string_view name :
       std::vector<std::string_view>{"", ".", "..", "a/b", "/", std::string_view("a\0b", 3)})
    EXPECT_FALSE(isPlainName(name)) << name;
  // Plain on POSIX systems; on Windows each opens something else than the file it names.
  for (std::string_view name : std::vector<std::string_view>{
           "a\\b", "a..", "notes.txt:hidden", "secret::$DATA", "CON", "nul.txt", "secret ", "a|b"})
    EXPECT_EQ(isPlainName(name), !core::hasNameAliases()) << name;
  EXPECT_EQ(core::kernelPath(std::string_view("/srv/a\0b", 8)).error(),
            std::errc::invalid_argument);
  EXPECT_EQ(*core::kernelPath("/srv/a b"), "/srv/a b");
}

#ifdef _WIN32
// A file that another program holds open without sharing it is neither removed nor half
// removed: the removal fails as any other, and a folder holding it keeps it.
TEST(ShareDirLocked, AFileOpenInAnotherProgramStaysWhole) {
  vexo::testing::TempDir share{"vexo-locked"};
  fs::create_directories(share / "folder");
  std::ofstream(share / "busy.txt") << "data";
  std::ofstream(share / "folder" / "busy.txt") << "data";
  auto hold = [](const fs::path& path) {
    return CreateFileW(path.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  };
  HANDLE file = hold(share / "busy.txt");
  HANDLE inner = hold(share / "folder" / "busy.txt");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(inner, INVALID_HANDLE_VALUE);
  ShareDir dir = *ShareDir::open(share.string());
  auto removed = dir.remove({"busy.txt"});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), std::errc::device_or_resource_busy);
  EXPECT_FALSE(dir.remove({"folder"}));
  CloseHandle(file);
  CloseHandle(inner);
  for (const fs::path& kept : {share / "busy.txt", share / "folder" / "busy.txt"}) {
    std::ifstream in(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data") << kept;
  }
  EXPECT_TRUE(dir.remove({"folder"}));
}

// The 8.3 alias Windows gives `path`'s last name ("SECRET~1"); empty when it has none.
std::string shortNameOf(const fs::path& path) {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetShortPathNameW(path.wstring().c_str(), buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  fs::path alias = fs::path(std::wstring(buffer, length)).filename();
  return alias == path.filename() ? std::string() : alias.string();
}
#endif

// A top directory's rule holds for every spelling that opens it: as the share's file system
// compares names (letter case where it folds), and on Windows its 8.3 alias; spellings that
// Windows would trim (trailing dots and blanks) or read as a stream never reach a rule there.
TEST(ShareDirSpellings, EverySpellingOfATopDirectoryTakesItsRule) {
  vexo::testing::TempDir share{"vexo-spellings"};
  fs::create_directory(share / "Secret Folder");
  fs::create_directory(share / "public");
  access::Authority authority;
  authority.reset();
  authority.insertRule("", "Secret Folder", "");  // the guest may do nothing there
  const ShareNaming naming = probeNameFolding(share.string());
  authority.nameFolding = naming.folding;
  if (naming.byIdentity) authority.opensSame = sameTopEntry(share.string());
  EXPECT_EQ(naming.byIdentity, core::hasNameAliases());

  std::vector<std::string> spellings{"Secret Folder"};
  if (naming.byIdentity || naming.folding.letterCase) {
    spellings.push_back("SECRET FOLDER");
    spellings.push_back("secret folder");
  }
#ifdef _WIN32
  const std::string alias = shortNameOf(share / "Secret Folder");
  ASSERT_FALSE(alias.empty()) << "no 8.3 alias for a name with a blank";
  spellings.push_back(alias);
#endif
  for (const auto& spelling : spellings) {
    auto segments = core::containedSegments("/" + spelling + "/x.txt");
    ASSERT_TRUE(segments) << spelling;
    EXPECT_EQ(authority.getAccessMask("", "/" + spelling + "/x.txt"), "") << spelling;
  }
  EXPECT_EQ(authority.getAccessMask("", "/public/x.txt"), "RW");
  for (const std::string trimmed :
       {"Secret Folder.", "Secret Folder ", "Secret Folder. .", "Secret Folder::$DATA"}) {
    if (core::hasNameAliases()) {
      EXPECT_FALSE(core::containedSegments("/" + trimmed + "/x.txt")) << trimmed;
    } else if (!naming.folding.any()) {  // names of other entries here, under the root's rule
      EXPECT_EQ(authority.getAccessMask("", "/" + trimmed + "/x.txt"), "RW") << trimmed;
    }
  }
}

}  // namespace
}  // namespace vexo::files
