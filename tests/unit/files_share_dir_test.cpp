#include "files/share_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
    fs::create_directory_symlink(outside(), share() / "out");
    fs::create_directory_symlink("docs", share() / "alias");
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
};

INSTANTIATE_TEST_SUITE_P(Resolution, ShareDirTest, ::testing::Values(false, true));

TEST_P(ShareDirTest, OpensDirectoriesBeneathTheShareButNeverThroughALink) {
  ShareDir dir = open();
  EXPECT_TRUE(dir.openDir({}));
  EXPECT_TRUE(dir.openDir({"docs"}));
  EXPECT_EQ(dir.openDir({"out"}).error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(dir.openDir({"out", "inner"}).error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(dir.openDir({"alias"}).error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(dir.openDir({"missing"}).error(), std::errc::no_such_file_or_directory);
  // What the listing asks, by the same resolution.
  for (const Segments& linked : std::vector<Segments>{{"out"}, {"out", "inner"}, {"alias"}})
    EXPECT_TRUE(reachedThroughLink(share().string(), linked)) << linked.size();
  for (const Segments& direct : std::vector<Segments>{{}, {"docs"}, {"missing"}})
    EXPECT_FALSE(reachedThroughLink(share().string(), direct)) << direct.size();
  for (const Segments& bad : std::vector<Segments>{
           {".."}, {"docs", ".."}, {"."}, {""}, {"a/b"}, {std::string("docs\0x", 6)}})
    EXPECT_EQ(dir.openDir(bad).error(), std::errc::invalid_argument);
}

TEST_P(ShareDirTest, CreatesDirectoriesOnlyInsideTheShare) {
  ShareDir dir = open();
  ASSERT_TRUE(dir.createDirs({"new", "deeper", "still"}));
  EXPECT_TRUE(fs::is_directory(share() / "new" / "deeper" / "still"));
  EXPECT_TRUE(dir.createDirs({"new", "deeper"}));  // already there: no failure
  EXPECT_FALSE(dir.createDirs({"out", "made"}));
  EXPECT_FALSE(dir.createDirs({"alias", "made"}));
  EXPECT_FALSE(fs::exists(share() / "docs" / "made"));
  EXPECT_TRUE(outsideUntouched());
}

TEST_P(ShareDirTest, RemovesEntriesAndLinksButNothingTheyPointTo) {
  ShareDir dir = open();
  EXPECT_FALSE(dir.remove({"out", "keep.txt"}));
  EXPECT_FALSE(dir.remove({"out", "inner"}));
  EXPECT_TRUE(outsideUntouched());
  // A link inside a removed tree goes as itself.
  fs::create_directory_symlink(outside(), share() / "docs" / "to-outside");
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
  constexpr int kDepth = 300;
  const std::string name(40, 'd');
  int fd = ::open(share().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  ASSERT_TRUE(open().remove({name}));
  EXPECT_FALSE(fs::exists(share() / name));
}

TEST(ShareDirNames, PlainNamesAreSingleSegments) {
  for (std::string_view name :
       std::vector<std::string_view>{"a", "a b", "..a", "a..", ".hidden", "深", "a\\b"})
    EXPECT_TRUE(isPlainName(name)) << name;
  for (std::string_view name :
       std::vector<std::string_view>{"", ".", "..", "a/b", "/", std::string_view("a\0b", 3)})
    EXPECT_FALSE(isPlainName(name)) << name;
  EXPECT_EQ(core::kernelPath(std::string_view("/srv/a\0b", 8)).error(),
            std::errc::invalid_argument);
  EXPECT_EQ(*core::kernelPath("/srv/a b"), "/srv/a b");
}

}  // namespace
}  // namespace vexo::files
