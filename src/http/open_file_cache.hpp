#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/posix_io.hpp"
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
//
// An entry may also keep the file's bytes, read once, so that serving it again reads nothing.
// Bytes are kept only of a file whose status changed a while ago (kSettledSeconds): a change in
// the same tick of the file system's clock as the reading could leave the status as it was, but
// a later change always moves it, even on file systems that count time in whole seconds.
class OpenFileCache {
 public:
  static constexpr std::size_t kEntries = 32;
  static constexpr std::uint64_t kMaxFileSize = 64 * 1024;
  static constexpr std::int64_t kSettledSeconds = 3;

  struct Hit {
    std::shared_ptr<const core::UniqueFd> fd;
    core::FileStatus st;
    std::shared_ptr<const std::string> content;  // the file's bytes, when kept
  };

  // The held descriptor for `path` with the path's current status, when it still names the
  // file held; nothing otherwise (the entry, if stale, is dropped).
  std::optional<Hit> find(std::string_view path);
  // Keeps `fd` for `path` if it is a small regular file; `st` is its status.
  void store(std::string_view path, const std::shared_ptr<const core::UniqueFd>& fd,
             const core::FileStatus& st);
  // Keeps the bytes of the file held for `path` while it is the file `st` describes.
  void keepContent(std::string_view path, const core::FileStatus& st,
                   std::shared_ptr<const std::string> content);
  void clear();

  // Whether the bytes of a file with status `st` may be kept, `now` being the current time in
  // seconds since 1970.
  static bool mayKeepContent(const core::FileStatus& st, std::int64_t now);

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
    core::FileStatus st;
    std::shared_ptr<const std::string> content;
    std::uint64_t lastUse = 0;
  };
  std::array<Entry, kEntries> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace vexo::http
