#pragma once
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace vexo::http {

// Descriptors of small regular files served lately, so that serving one again costs one stat of
// its path instead of open, fstat and close. One cache per thread, no locks.
//
// An entry is used only while its path still names the same file: the same device and inode
// (the held descriptor keeps the inode from being reused) and the same status-change time, which
// moves with every change of content, owner or permissions. Reading through the held
// descriptor then gives exactly what a fresh open would. Only small files are held, and only a
// few, so a file deleted behind our back keeps little space until its entry goes.
class OpenFileCache {
 public:
  static constexpr std::size_t kEntries = 32;
  static constexpr std::uint64_t kMaxFileSize = 64 * 1024;

  struct Hit {
    std::shared_ptr<const core::UniqueFd> fd;
    struct stat st;
  };

  // The held descriptor for `path` with the path's current status, when it still names the
  // file held; nothing otherwise (the entry, if stale, is dropped).
  std::optional<Hit> find(std::string_view path);
  // Keeps `fd` for `path` if it is a small regular file; `st` is its status.
  void store(std::string_view path, const std::shared_ptr<const core::UniqueFd>& fd,
             const struct stat& st);
  void clear();

  // How many descriptors each thread's cache may hold, at most kEntries; set once at start from
  // the descriptors the process may open.
  static void setCapacity(std::size_t entries);
  static std::size_t capacity();

  // The calling thread's cache.
  static OpenFileCache& local();

 private:
  struct Entry {
    std::string path;
    std::shared_ptr<const core::UniqueFd> fd;
    struct stat st {};
    std::uint64_t lastUse = 0;
  };
  std::array<Entry, kEntries> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace vexo::http
