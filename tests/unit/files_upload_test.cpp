#include "files/upload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/limits.hpp"
#include "files/new_entry.hpp"
#include "core/posix_io.hpp"
#include "files/stale_uploads.hpp"
#include "links.hpp"
#include "temp_dir.hpp"

namespace vexo::files {
namespace {

namespace fs = std::filesystem;
namespace of = core::open_flags;

// The permission bits of a stored file: the usual ones less the file-creation mask, or on Windows
// (which has only a read-only attribute) writable.
#ifdef _WIN32
const unsigned kStoredMode = 0666;
#else
const unsigned kStoredMode = 0644 & ~creationMask();
#endif

class FilesUpload : public ::testing::Test {
 protected:
  static http::FormFile inMemory(std::string content) {
    http::FormFile file;
    file.size = content.size();
    file.memory.append(content);
    return file;
  }
  // A part as the form reader leaves it after spilling: an unnamed file in `where` (none where
  // the system has no such files: Windows), or one that no name reaches otherwise.
  static std::optional<http::FormFile> spilled(const fs::path& where, const std::string& content,
                                               bool unnamed) {
    std::expected<core::UniqueFd, std::error_code> fd;
    if (unnamed) {
      core::UniqueFd dir = *core::openAt(core::kCurrentDir, where.string(), of::kDirectory);
      fd = core::openUnnamedAt(dir.get(), true, 0600);
      if (!fd && fd.error() == std::errc::operation_not_supported) return std::nullopt;
    } else {
      fd = core::openUnnamedFile(where.string(), "spill-");
    }
    EXPECT_TRUE(fd);
    EXPECT_TRUE(core::writeAll(fd->get(), content));
    http::FormFile file;
    file.size = content.size();
    file.spilled = std::make_shared<core::UniqueFd>(std::move(*fd));
    file.linkable = unnamed;
    return file;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Only the expected names: no temporary file is left beside them.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  PlaceResult place(const http::FormFile& file, const std::string& name) const {
    core::UniqueFd dir = *core::openAt(core::kCurrentDir, dir_.string(), of::kBase | of::kDirectory);
    return placeFile(file, dir.get(), name);
  }

  testing::TempDir dir_{"vexo-upload"};
};

TEST_F(FilesUpload, StoresEveryKindOfPartWithPlainPermissions) {
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::optional<http::FormFile> file;
    std::string content;
  } cases[] = {
      {"empty.txt", inMemory(""), ""},
      {"memory.bin", inMemory(big), big},
      {"linked.bin", spilled(dir_, big, true), big},
      {"copied.bin", spilled(dir_, big, false), big},
  };
  std::vector<std::string> stored;
  for (const auto& c : cases) {
    if (!c.file) continue;  // no unnamed files on this system
    std::string target = (dir_ / c.name).string();
    PlaceResult placed = place(*c.file, c.name);
    EXPECT_EQ(placed.outcome, Placement::Stored) << c.name << ": " << placed.error.message();
    EXPECT_EQ(read(target), c.content) << c.name;
    core::FileStatus info;
    ASSERT_EQ(core::statPath(target, info), 0);
    EXPECT_EQ(info.mode & 0777, kStoredMode) << c.name;
    if (c.file->linkable) {  // the spilled bytes themselves got the name: written once
      core::FileStatus spill;
      ASSERT_EQ(core::statFd(c.file->spilled->get(), spill), 0);
      EXPECT_EQ(spill.inode, info.inode);
    }
    stored.push_back(c.name);
  }
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(names(), stored);
}

TEST_F(FilesUpload, NeverReplacesAndLeavesNothingOnFailure) {
  std::ofstream(dir_ / "taken.txt") << "original";
  for (auto file : {std::optional(inMemory("new")), spilled(dir_, "new", true),
                    spilled(dir_, "new", false)}) {
    if (!file) continue;
    EXPECT_EQ(place(*file, "taken.txt").outcome, Placement::NameTaken);
    EXPECT_EQ(read(dir_ / "taken.txt"), "original");
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"taken.txt"}));
  // A dangling link is a taken name too: nothing is written where it points.
  if (!vexo::testing::makeLink(dir_ / "elsewhere.txt", dir_ / "link.txt", false))
    GTEST_SKIP() << vexo::testing::kNoLinks;
  EXPECT_EQ(place(inMemory("new"), "link.txt").outcome, Placement::NameTaken);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.txt"));
  EXPECT_EQ(names(), (std::vector<std::string>{"link.txt", "taken.txt"}));
}

TEST_F(FilesUpload, OverlappingUploadsOfOneNameStoreOneWholeFile) {
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  auto fileA = inMemory(a), fileB = inMemory(b);
  PlaceResult ra, rb;
  std::string target = (dir_ / "same.bin").string();
  std::thread first([&] { ra = place(fileA, "same.bin"); });
  std::thread second([&] { rb = place(fileB, "same.bin"); });
  first.join();
  second.join();
  EXPECT_EQ((ra.outcome == Placement::Stored) + (rb.outcome == Placement::Stored), 1);
  EXPECT_EQ((ra.outcome == Placement::NameTaken) + (rb.outcome == Placement::NameTaken), 1);
  std::string stored = read(target);
  EXPECT_TRUE(stored == a || stored == b);
  EXPECT_EQ(names(), std::vector<std::string>{"same.bin"});
}

// Hidden upload files that a killed server left are removed; those being written (by this process,
// or lately by anyone) stay, and so does everything that is not one.
TEST_F(FilesUpload, StaleHiddenUploadsAreRemoved) {
  const auto old =
      fs::file_time_type::clock::now() - limits::kStaleUploadAge - std::chrono::minutes(1);
  for (const char* name : {".vexo-upload-stale", ".vexo-upload-live", ".vexo-upload-fresh",
                           "vexo-upload-user", ".vexo-uploads.txt"}) {
    std::ofstream(dir_ / name) << "x";
    if (std::string_view(name) != ".vexo-upload-fresh") fs::last_write_time(dir_ / name, old);
  }
  fs::create_directory(dir_ / ".vexo-upload-dir");
  fs::last_write_time(dir_ / ".vexo-upload-dir", old);
  core::UniqueFd dir = *core::openAt(core::kCurrentDir, dir_.string(), of::kDirectory);
  LiveUpload live(dir.get(), ".vexo-upload-live");
  removeStaleUploads(dir.get(), true);
  EXPECT_EQ(names(),
            (std::vector<std::string>{".vexo-upload-dir", ".vexo-upload-fresh", ".vexo-upload-live",
                                      ".vexo-uploads.txt", "vexo-upload-user"}));
}

}  // namespace
}  // namespace vexo::files
