#include "files/upload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/limits.hpp"
#include "files/new_entry.hpp"
#include "files/stale_uploads.hpp"
#include "temp_dir.hpp"

namespace vexo::files {
namespace {

namespace fs = std::filesystem;

class FilesUpload : public ::testing::Test {
 protected:
  static http::FormFile inMemory(std::string content) {
    http::FormFile file;
    file.size = content.size();
    file.memory.append(content);
    return file;
  }
  // A part as the form reader leaves it after spilling: an unnamed file in `where`, or a
  // named-then-unlinked one where O_TMPFILE is not used.
  static http::FormFile spilled(const fs::path& where, const std::string& content, bool unnamed) {
    int fd = -1;
    if (unnamed) {
      fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } else {
      std::string path = (where / "spill-XXXXXX").string();
      fd = ::mkostemp(path.data(), O_CLOEXEC);
      ::unlink(path.c_str());
    }
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    http::FormFile file;
    file.size = content.size();
    file.spilled = std::make_shared<core::UniqueFd>(fd);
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
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  PlaceResult place(const http::FormFile& file, const std::string& name) const {
    core::UniqueFd dir(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return placeFile(file, dir.get(), name);
  }

  testing::TempDir dir_{"vexo-upload"};
};

TEST_F(FilesUpload, StoresEveryKindOfPartWithPlainPermissions) {
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    http::FormFile file;
    std::string content;
  } cases[] = {
      {"empty.txt", inMemory(""), ""},
      {"memory.bin", inMemory(big), big},
      {"linked.bin", spilled(dir_, big, true), big},
      {"copied.bin", spilled(dir_, big, false), big},
  };
  for (const auto& c : cases) {
    std::string target = (dir_ / c.name).string();
    PlaceResult placed = place(c.file, c.name);
    EXPECT_EQ(placed.outcome, Placement::Stored) << c.name << ": " << placed.error.message();
    EXPECT_EQ(read(target), c.content) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644 & ~creationMask()) << c.name;
    if (c.file.linkable) {  // the spilled bytes themselves got the name: written once
      struct stat spill {};
      ASSERT_EQ(::fstat(c.file.spilled->get(), &spill), 0);
      EXPECT_EQ(spill.st_ino, info.st_ino);
    }
  }
  EXPECT_EQ(names(),
            (std::vector<std::string>{"copied.bin", "empty.txt", "linked.bin", "memory.bin"}));
}

TEST_F(FilesUpload, NeverReplacesAndLeavesNothingOnFailure) {
  std::ofstream(dir_ / "taken.txt") << "original";
  for (auto file : {inMemory("new"), spilled(dir_, "new", true), spilled(dir_, "new", false)}) {
    EXPECT_EQ(place(file, "taken.txt").outcome, Placement::NameTaken);
    EXPECT_EQ(read(dir_ / "taken.txt"), "original");
  }
  // A dangling link is a taken name too: nothing is written where it points.
  fs::create_symlink(dir_ / "elsewhere.txt", dir_ / "link.txt");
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
  core::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  LiveUpload live(dir.get(), ".vexo-upload-live");
  removeStaleUploads(dir.get(), true);
  EXPECT_EQ(names(),
            (std::vector<std::string>{".vexo-upload-dir", ".vexo-upload-fresh", ".vexo-upload-live",
                                      ".vexo-uploads.txt", "vexo-upload-user"}));
}

}  // namespace
}  // namespace vexo::files
