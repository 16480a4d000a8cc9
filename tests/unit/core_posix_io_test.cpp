#include "core/posix_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

#include "links.hpp"
#include "temp_dir.hpp"

namespace vexo::core {
namespace {

namespace fs = std::filesystem;
namespace of = open_flags;

class CorePosixIoTest : public ::testing::Test {
 protected:
  UniqueFd openRoot(unsigned flags = of::kDirectory) const {
    auto fd = openAt(kCurrentDir, root_.path().string(), flags);
    EXPECT_TRUE(fd) << fd.error().message();
    return fd ? std::move(*fd) : UniqueFd();
  }
  std::vector<std::string> sortedNames(int dir) const {
    auto names = directoryNames(dir);
    EXPECT_TRUE(names.has_value());
    if (!names) return {};
    std::sort(names->begin(), names->end());
    return *names;
  }

  vexo::testing::TempDir root_{"vexo-posix-io-test"};
};

TEST_F(CorePosixIoTest, DirectoryNamesLeaveOutDotsAndKeepTheDescriptor) {
  std::ofstream(root_ / "b");
  fs::create_directory(root_ / "a");
  UniqueFd dir = openRoot();
  for (int round = 0; round < 2; ++round)  // the caller's position is not moved
    EXPECT_EQ(sortedNames(dir.get()), (std::vector<std::string>{"a", "b"}));
  auto entries = directoryEntries(dir.get());
  ASSERT_TRUE(entries);
  for (const auto& entry : *entries)
    EXPECT_EQ(entry.status.isDirectory(), entry.name == "a") << entry.name;
  EXPECT_EQ(directoryNames(-1).error(), std::errc::bad_file_descriptor);
}

#ifdef _WIN32
// A name Windows keeps out of its own comes only from another system's disk, or from Wine, which
// shows the host's names as they are: "a:b" would open the stream "b" of a file "a".
TEST_F(CorePosixIoTest, EntriesWithCharactersWindowsReservesAreLeftOut) {
  std::ofstream(root_ / "plain");
  // Wine makes a file called "a:b"; Windows a file "a" with a stream "b".
  const std::wstring colon = root_.path().wstring() + L"\\a:b";
  HANDLE made = CreateFileW(colon.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  CloseHandle(made);
  UniqueFd dir = openRoot();
  auto names = sortedNames(dir.get());
  EXPECT_NE(std::find(names.begin(), names.end(), "plain"), names.end());
  for (const auto& name : names) EXPECT_EQ(name.find(':'), std::string::npos) << name;
  // Removed by name: the library's tree removal would take "a:" for a drive.
  EXPECT_TRUE(DeleteFileW(colon.c_str()));
}
#endif

TEST_F(CorePosixIoTest, UnnamedFileLeavesNoNameAndTakesWholeWrites) {
  auto fd = openUnnamedFile(root_.string() + "/", ".test-");
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  const std::string data(1 << 20, 'x');
  EXPECT_TRUE(writeAll(fd->get(), data).has_value());
  FileStatus info;
  ASSERT_EQ(statFd(fd->get(), info), 0);
  EXPECT_EQ(info.size, data.size());
  fd->reset();
  UniqueFd dir = openRoot();
  EXPECT_TRUE(sortedNames(dir.get()).empty());
  EXPECT_EQ(openUnnamedFile(root_.string() + "/missing", ".test-").error(),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(writeAll(-1, "x").error(), std::errc::bad_file_descriptor);
}

// Every change named relative to a directory's descriptor, with the errors callers tell apart.
TEST_F(CorePosixIoTest, ChangesBeneathADirectory) {
  UniqueFd dir = openRoot();
  auto created = openAt(dir.get(), "a.txt", of::kWriteOnly | of::kCreate | of::kExclusive);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(writeAll(created->get(), "alpha"));
  created->reset();
  EXPECT_EQ(openAt(dir.get(), "a.txt", of::kWriteOnly | of::kCreate | of::kExclusive).error(),
            std::errc::file_exists);
  ASSERT_TRUE(makeDirAt(dir.get(), "sub"));
  EXPECT_EQ(makeDirAt(dir.get(), "sub").error(), std::errc::file_exists);
  std::ofstream(root_ / "sub" / "inner.txt") << "inner";

  FileStatus info;
  ASSERT_EQ(statAt(dir.get(), "a.txt", info, false), 0);
  EXPECT_TRUE(info.isRegular());
  EXPECT_EQ(info.size, 5u);
  // File times as seconds since 1970, as listings and Last-Modified take them.
  EXPECT_LE(std::abs(info.modified - static_cast<std::int64_t>(std::time(nullptr))), 60);
  EXPECT_EQ(statAt(dir.get(), "missing", info, false), ENOENT);
  ASSERT_EQ(statAt(dir.get(), "sub", info, true), 0);
  EXPECT_TRUE(info.isDirectory());
  EXPECT_EQ(openAt(dir.get(), "a.txt", of::kDirectory).error(), std::errc::not_a_directory);

  // Moving without replacing: a taken name refuses and keeps both.
  std::ofstream(root_ / "b.txt") << "beta";
  EXPECT_EQ(renameNoReplaceAt(dir.get(), "b.txt", dir.get(), "a.txt").error(),
            std::errc::file_exists);
  UniqueFd sub = *openAt(dir.get(), "sub", of::kBase | of::kDirectory | of::kNoFollow);
  ASSERT_TRUE(renameNoReplaceAt(dir.get(), "b.txt", sub.get(), "b2.txt"));
  ASSERT_TRUE(renameAt(sub.get(), "b2.txt", dir.get(), "a.txt"));  // this one replaces
  std::ifstream in(root_ / "a.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  EXPECT_EQ(text, "beta");

  EXPECT_EQ(removeAt(dir.get(), "sub", true).error(), std::errc::directory_not_empty);
  EXPECT_EQ(removeAt(dir.get(), "sub", false).error(), std::errc::is_a_directory);
  ASSERT_TRUE(removeAt(sub.get(), "inner.txt", false));
  sub.reset();
  ASSERT_TRUE(removeAt(dir.get(), "sub", true));
  ASSERT_TRUE(removeAt(dir.get(), "a.txt", false));
  EXPECT_EQ(removeAt(dir.get(), "a.txt", false).error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(sortedNames(dir.get()).empty());
}

// Removers racing for one name, as concurrent deletes of one file do: one removes it, the
// others find it gone, whichever way their steps interleave.
TEST_F(CorePosixIoTest, RacingRemovalsOfOneNameHaveOneWinner) {
  UniqueFd dir = openRoot();
  constexpr int kRacers = 4;
  for (int round = 0; round < 50; ++round) {
    std::ofstream(root_ / "f.txt") << "f";
    std::latch start(kRacers);
    std::vector<std::error_code> outcomes(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
      racers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto removed = removeAt(dir.get(), "f.txt", false);
        if (!removed) outcomes[i] = removed.error();
      });
    for (auto& racer : racers) racer.join();
    int winners = 0;
    for (const auto& outcome : outcomes) {
      if (!outcome)
        ++winners;
      else
        EXPECT_EQ(outcome, std::errc::no_such_file_or_directory) << "round " << round;
    }
    ASSERT_EQ(winners, 1) << "round " << round;
  }
}

TEST_F(CorePosixIoTest, PositionedWritesReadsAndSize) {
  UniqueFd dir = openRoot();
  UniqueFd file = *openAt(dir.get(), "f.bin", of::kReadWrite | of::kCreate | of::kExclusive);
  ASSERT_TRUE(writeAllAt(file.get(), "world", 6));
  ASSERT_TRUE(writeAllAt(file.get(), "hello ", 0));
  char buffer[16] = {};
  EXPECT_EQ(*readAt(file.get(), {buffer, sizeof buffer}, 0), 11u);
  EXPECT_EQ(std::string(buffer, 11), "hello world");
  EXPECT_EQ(*readAt(file.get(), {buffer, sizeof buffer}, 100), 0u);  // past the end
  ASSERT_TRUE(truncateFile(file.get(), 5));
  FileStatus info;
  ASSERT_EQ(statFd(file.get(), info), 0);
  EXPECT_EQ(info.size, 5u);
  ASSERT_TRUE(reserveSpace(file.get(), 1 << 20));
  ASSERT_EQ(statFd(file.get(), info), 0);
  EXPECT_EQ(info.size, 5u);  // reserving keeps the size
  auto space = freeSpace(file.get());
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_GT(*space, 0u);
}

// A lock held through one descriptor keeps others from taking it, and keeps nobody from reading.
TEST_F(CorePosixIoTest, LocksExcludeLockersButNotReaders) {
  std::ofstream(root_ / "locked") << "content";
  UniqueFd dir = openRoot();
  UniqueFd holder = *openAt(dir.get(), "locked", of::kReadWrite);
  UniqueFd other = *openAt(dir.get(), "locked", of::kReadWrite);
  ASSERT_EQ(lockFile(holder.get(), LockKind::Exclusive, false), 0);
  EXPECT_EQ(lockFile(other.get(), LockKind::Exclusive, false), EWOULDBLOCK);
  EXPECT_EQ(lockFile(other.get(), LockKind::Shared, false), EWOULDBLOCK);
  char buffer[7];
  EXPECT_EQ(*readAt(other.get(), {buffer, 7}, 0), 7u);
  ASSERT_TRUE(writeAllAt(other.get(), "C", 0));
  unlockFile(holder.get());
  EXPECT_EQ(lockFile(other.get(), LockKind::Shared, false), 0);
  EXPECT_EQ(lockFile(holder.get(), LockKind::Shared, false), 0);
}

// An entry that leads elsewhere is opened as itself for changes, and removed as itself.
TEST_F(CorePosixIoTest, LinksAreRefusedForChangesAndRemovedAsThemselves) {
  fs::create_directory(root_ / "target");
  std::ofstream(root_ / "target" / "kept.txt") << "kept";
  if (!vexo::testing::makeLink(root_ / "target", root_ / "link"))
    GTEST_SKIP() << vexo::testing::kNoLinks;
  UniqueFd dir = openRoot();
  EXPECT_EQ(openAt(dir.get(), "link", of::kBase | of::kDirectory | of::kNoFollow).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(openAt(dir.get(), "link", of::kDirectory));  // reading follows it
  FileStatus info;
  ASSERT_EQ(statOpened(dir.get(), "link", info), 0);
  EXPECT_TRUE(info.isDirectory());
  ASSERT_TRUE(removeAt(dir.get(), "link", false));
  EXPECT_TRUE(fs::exists(root_ / "target" / "kept.txt"));
}

}  // namespace
}  // namespace vexo::core
