#include "files/tree_walk.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/posix_io.hpp"
#include "links.hpp"
#include "temp_dir.hpp"

namespace vexo::files {
namespace {

class TreeWalkTest : public ::testing::Test {
 protected:
  void file(const std::string& name, const std::string& content = "") {
    std::ofstream(root_ + "/" + name) << content;
  }
  void dir(const std::string& name) {
    ASSERT_TRUE(std::filesystem::create_directory(root_ + "/" + name));
  }

  // Removing thousands of directories takes seconds on a disk that discards freed blocks; a
  // memory file system does it at once.
#ifdef _WIN32
  vexo::testing::TempDir temp_{"vexo-walk-test"};
#else
  vexo::testing::TempDir temp_{"vexo-walk-test",
                               ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"};
#endif
  std::string root_ = temp_.string();
};

#ifndef _WIN32
std::size_t openDescriptors() {
  std::size_t count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  while (fds && ::readdir(fds)) ++count;
  if (fds) ::closedir(fds);
  return count;
}
#endif

TEST_F(TreeWalkTest, NamesInByteOrderDirectoriesBeforeTheirContentsLinksNotFollowed) {
  dir("b");
  dir("a");
  dir("a/y");
  file("a/x.txt", "x");
  file("Z");
  file("a/y/deep");
  const bool linked = vexo::testing::makeLink(root_ + "/../outside", root_ + "/link", false) &&
                      vexo::testing::makeLink(root_ + "/a", root_ + "/dirlink");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
#endif

  std::vector<std::string> paths;
  TreeWalk walk(root_);
  while (const auto* entry = walk.next()) {
    paths.emplace_back(entry->path);
    core::FileStatus again;
    ASSERT_EQ(core::statAt(entry->dirFd, std::string(entry->name), again, false), 0);
    EXPECT_EQ(again.inode, entry->info.inode) << entry->path;
    if (entry->name == "dirlink") {
      EXPECT_TRUE(entry->info.isLink());
    }
  }
  std::vector<std::string> expected = {"Z", "a", "a/x.txt", "a/y", "a/y/deep", "b"};
  if (linked) expected.push_back("dirlink");
#ifndef _WIN32
  expected.push_back("fifo");
#endif
  if (linked) expected.push_back("link");
  EXPECT_EQ(paths, expected);
  if (!linked) GTEST_SKIP() << vexo::testing::kNoLinks;
}

// The server's hidden files are left out at any depth, a directory with everything in it; the
// filter of the root's entries sees only those, and what it refuses is not entered.
TEST_F(TreeWalkTest, HiddenNamesAndRefusedTopEntriesAreLeftOutWithTheirContents) {
  dir("keep");
  file("keep/.vexo-upload-abc", "partial");
  file("keep/.fuse_hidden0001", "spilled");
  file("keep/.vexoplain", "a user's");
  dir("keep/.VEXO-dir");
  file("keep/.VEXO-dir/in");
  dir("secret");
  file("secret/s");
  file("top");
  std::vector<std::string> seen, paths;
  TreeWalk walk(root_, [&](std::string_view name) {
    seen.emplace_back(name);
    return name != "secret";
  });
  while (const auto* entry = walk.next()) paths.emplace_back(entry->path);
  EXPECT_EQ(paths, (std::vector<std::string>{"keep", "keep/.vexoplain", "top"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"keep", "secret", "top"}));
}

TEST_F(TreeWalkTest, ARootThatIsNoDirectoryGivesNothing) {
  file("plain", "p");
  for (const std::string& root : {root_ + "/plain", root_ + "/missing"}) {
    TreeWalk walk(root);
    EXPECT_EQ(walk.next(), nullptr) << root;
  }
}

// Deeper than any path may be long: each level is opened from its parent, the way back up
// reopens levels from the nearest one that kept its descriptor, and only a few levels hold a
// descriptor at a time.
TEST_F(TreeWalkTest, ATreeDeeperThanAPathCanBeIsWalkedWholeWithFewDescriptors) {
#ifdef _WIN32
  GTEST_SKIP() << "counts descriptors through /proc, and std::filesystem on Windows cannot "
                  "remove a tree deeper than MAX_PATH";
#else
  constexpr int kDepth = 3000;
  constexpr int kMiddle = 1500;
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    // A file after the subdirectory: found only when the walk comes back up to this level.
    if (level == 0 || level == kMiddle) ::close(::openat(fd, "e", O_CREAT | O_WRONLY, 0644));
    int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(child, 0);
    fd = child;
  }
  ::close(::openat(fd, "bottom", O_CREAT | O_WRONLY, 0644));
  ::close(fd);

  std::size_t before = openDescriptors();
  std::size_t most = 0;
  std::vector<std::string> tail;
  std::size_t count = 0, longest = 0;
  TreeWalk walk(root_);
  while (const auto* entry = walk.next()) {
    ++count;
    longest = std::max(longest, entry->path.size());
    most = std::max(most, openDescriptors());
    if (entry->name != "d") tail.emplace_back(entry->path);
  }
  auto under = [](int levels, const char* name) {
    std::string path;
    for (int i = 0; i < levels; ++i) path += "d/";
    return path + name;
  };
  EXPECT_EQ(count, kDepth + 3u);
  EXPECT_GT(longest, static_cast<std::size_t>(PATH_MAX));
  EXPECT_EQ(tail, (std::vector<std::string>{under(kDepth, "bottom"), under(kMiddle, "e"), "e"}));
  EXPECT_LE(most, before + 12);
#endif
}

}  // namespace
}  // namespace vexo::files
