#pragma once
// A fresh directory for one test, removed with all it holds when the test ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace vexo::testing {

class TempDir {
 public:
  // A new name each time (creating a directory that exists fails), so that tests running side
  // by side never share one.
  explicit TempDir(std::string_view prefix = "vexo-test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = std::string(prefix) + "-";
      for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
      std::error_code error;
      if (std::filesystem::create_directory(parent / name, error)) {
        path_ = parent / name;
        return;
      }
      if (error) throw std::system_error(error, "create " + (parent / name).string());
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), "temporary directory");
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    // A tree the test cannot remove is worth knowing about, not a reason to stop.
    if (error) ADD_FAILURE() << "cannot remove " << path_ << ": " << error.message();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }
  std::string string() const { return path_.string(); }
  auto c_str() const { return path_.c_str(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vexo::testing
