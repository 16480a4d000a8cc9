#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"

namespace vexo::http {

// Whole seconds in 64 bits: every time a file system can hold, before 1970 and long after 2262
// (where a nanosecond clock overflows). HTTP dates carry seconds only.
using FileTime = std::chrono::sys_seconds;

// A time the kernel reported, sub-second part dropped.
FileTime fileTime(const struct timespec& ts);

struct FileInfo {
  std::string name;  // last path element
  bool isDir = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits
  // The zero time (the epoch) means "unknown": no Last-Modified is sent for it.
  FileTime modTime{};
};

enum class FsErrorKind { NotExist, Permission, Other };

struct FsError {
  FsErrorKind kind = FsErrorKind::Other;
  std::string message;
};

// One opened file or directory.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  virtual FileInfo stat() const = 0;
  // The next `count` directory entries (count <= 0: all remaining); an error for a file. Each
  // describes what it opens: a symbolic link as its target, or as itself when it leads nowhere.
  virtual std::expected<std::vector<FileInfo>, FsError> readDir(int count) = 0;
  // Reads up to into.size() bytes at offset; for sniffing and small bodies.
  virtual std::expected<std::size_t, FsError> readAt(std::uint64_t offset,
                                                     std::span<char> into) = 0;
  // The body piece for [offset, offset + length): a slice of the descriptor for files on disk,
  // so the connection can use sendfile, or the bytes themselves for files held in memory.
  virtual BodyPiece slice(std::uint64_t offset, std::uint64_t length) = 0;
};

// A read-only tree of files, as the file server sees it: the shared directory or the assets
// carried inside the executable.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `name` is a cleaned slash path beginning with "/".
  virtual std::expected<std::unique_ptr<OpenFile>, FsError> open(std::string_view name) const = 0;
};

}  // namespace vexo::http
