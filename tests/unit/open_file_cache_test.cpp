/*
 * Checks that files opened through OsFileSystem, which keeps small ones in OpenFileCache::local(),
 * never show stale content or rights. The tests read a file so that it is cached, change it on
 * disk behind the cache, and read it again through the same OsFileSystem. They also look into the
 * cache directly, by the file's full path, to see what it holds. As the tests share that cache, it
 * is cleared before and after each one.
 */
#include "http/open_file_cache.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "http/os_file_system.hpp"
#include "temp_dir.hpp"

namespace vexo::http {
namespace {

namespace fs = std::filesystem;

// The members are public because the change functions below reach them through a reference to this
// base class, which protected access would not allow from a derived test.
class OpenFileCacheTest : public ::testing::Test {
 public:
  void SetUp() override { OpenFileCache::local().clear(); }
  void TearDown() override {
    OpenFileCache::local().clear();
    fs::permissions(root_, fs::perms::owner_all);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name, std::ios::binary) << text;
  }
  // The whole content as the file server would read it, or "error" / "dir".
  std::string contentOf(const OsFileSystem& files, const std::string& name) {
    auto opened = files.open(name);
    // Every error other than NotExist counts as "denied".
    if (!opened) return opened.error().kind == FsErrorKind::NotExist ? "missing" : "denied";
    FileInfo info = (*opened)->stat();
    if (info.isDir) return "dir";
    std::string text(info.size, '\0');
    auto n = (*opened)->readAt(0, text);
    return n ? text.substr(0, *n) : "unreadable";
  }
  // The file must exist and its slice must be a FileSlice: std::get throws if the piece holds
  // anything else. The number returned serves only for comparison.
  static int descriptorOf(const OsFileSystem& files, const std::string& name) {
    auto opened = files.open(name);
    auto piece = (*opened)->slice(0, 1);
    return std::get<FileSlice>(piece).fd->get();
  }

  testing::TempDir root_{"vexo-fdcache"};
};

// Whatever happens to a file between two requests, the second sees what a fresh open would:
// whether the cache holds only the descriptor (a file changed lately) or also the bytes (a file
// left alone for a while).
TEST_F(OpenFileCacheTest, ChangesBetweenRequestsAreSeen) {
  struct Case {
    const char* what;
    std::function<void(OpenFileCacheTest&, const std::string&)> change;
    std::string expected;
  };
  // "FIRST" is as long as "first", so the size alone cannot give that change away.
  const Case cases[] = {
      {"rewritten in place", [](auto& t, auto& name) { t.write(name, "second"); }, "second"},
      {"rewritten in place, same length", [](auto& t, auto& name) { t.write(name, "FIRST"); },
       "FIRST"},
      {"grown", [](auto& t, auto& name) { t.write(name, "first and more"); }, "first and more"},
      {"replaced by rename",
       [](auto& t, auto& name) {
         // The rename puts a different file under the old name, while a descriptor opened earlier
         // still leads to the old content.
         t.write("new.txt", "other");
         fs::rename(t.root_ / "new.txt", t.root_ / name);
       },
       "other"},
      {"deleted", [](auto& t, auto& name) { fs::remove(t.root_ / name); }, "missing"},
      {"replaced by a directory",
       [](auto& t, auto& name) {
         fs::remove(t.root_ / name);
         fs::create_directory(t.root_ / name);
       },
       "dir"},
  };
  auto nameOf = [](std::size_t i, bool settled) {
    return (settled ? "settled" : "fresh") + std::to_string(i) + ".txt";
  };
  // Each case gets files of its own, since its change may delete or replace them. All are written
  // before the one wait, so that it ages them together.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    write(nameOf(i, true), "first");
    write(nameOf(i, false), "first");
  }
  // Bytes are kept only of files whose status has not changed for a while.
  std::this_thread::sleep_for(std::chrono::seconds(OpenFileCache::kSettledSeconds + 1));
  OsFileSystem files(root_.string());
  for (bool settled : {false, true}) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.what) + (settled ? ", settled" : ", fresh"));
      const std::string name = nameOf(i, settled);
      // Writing the file again makes its last change recent, so the cache should keep only the
      // descriptor.
      if (!settled) write(name, "first");
      ASSERT_EQ(contentOf(files, "/" + name), "first");
      ASSERT_EQ(contentOf(files, "/" + name), "first");  // now served from the cache
      auto held = OpenFileCache::local().find((root_ / name).string());
      ASSERT_TRUE(held);
      // Proves that the round tests what it claims to: bytes are held for settled files and not
      // for fresh ones.
      EXPECT_EQ(held->content != nullptr, settled);
      c.change(*this, name);
      EXPECT_EQ(contentOf(files, "/" + name), c.expected);
    }
  }
}

TEST_F(OpenFileCacheTest, PermissionTakenAwayIsSeenAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps rights in access lists; std::filesystem sets only read-only";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
#endif
  write("a.txt", "first");
  OsFileSystem files(root_.string());
  ASSERT_EQ(contentOf(files, "/a.txt"), "first");
  // POSIX checks permissions when a file is opened, so a descriptor held from before could still
  // read it; "denied" shows that the cached entry does not bypass the new rights.
  fs::permissions(root_ / "a.txt", fs::perms::none);
  EXPECT_EQ(contentOf(files, "/a.txt"), "denied");
}

TEST_F(OpenFileCacheTest, HoldsOnlyFewSmallFiles) {
  OsFileSystem files(root_.string());
  write("small.txt", "x");
  // One byte over the largest size that is cached.
  write("large.bin", std::string(OpenFileCache::kMaxFileSize + 1, 'x'));
  EXPECT_EQ(descriptorOf(files, "/small.txt"), descriptorOf(files, "/small.txt"));
  EXPECT_FALSE(OpenFileCache::local().find((root_ / "large.bin").string()));
  // Opening the large file must leave no entry behind; the check before it shows that there was
  // none to begin with.
  descriptorOf(files, "/large.bin");
  EXPECT_FALSE(OpenFileCache::local().find((root_ / "large.bin").string()));

  // More files than entries: the least recently used ones go.
  for (std::size_t i = 0; i < OpenFileCache::kEntries + 4; ++i) {
    write("f" + std::to_string(i), "x");
    contentOf(files, "/f" + std::to_string(i));
  }
  // Each new file beyond kEntries pushes out the entry unused for longest. With four files too
  // many, f0 to f3 are gone and exactly kEntries of the others remain.
  std::size_t held = 0;
  for (std::size_t i = 0; i < OpenFileCache::kEntries + 4; ++i)
    held += OpenFileCache::local().find((root_ / ("f" + std::to_string(i))).string()) ? 1 : 0;
  EXPECT_EQ(held, OpenFileCache::kEntries);
  EXPECT_FALSE(OpenFileCache::local().find((root_ / "f0").string()));
}

}  // namespace
}  // namespace vexo::http
