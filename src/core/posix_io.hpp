#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/unique_fd.hpp"

// errno is carried one way everywhere: std::error_code in std::generic_category, whose values
// are the errno numbers and compare equal to std::errc.
namespace vexo::core {

std::error_code lastError();

// The errno value `error` as the failure of a std::expected.
inline std::unexpected<std::error_code> failure(int error) {
  return std::unexpected(std::error_code(error, std::generic_category()));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Writes all of `data`, going on after short writes and EINTR. A write that moves nothing found
// no room on the file system: ENOSPC.
std::expected<void, std::error_code> writeAll(int fd, std::string_view data);

// Reads from `offset` on until `into` is full, going on after short reads and EINTR: fewer bytes
// only where the file ends.
std::expected<std::size_t, std::error_code> readAt(int fd, std::span<char> into,
                                                   std::uint64_t offset);

// The directory for temporary files: TMPDIR, else /tmp; without trailing slashes.
std::string temporaryDirectory();

// Best effort: a line that cannot go to stderr has nowhere else to go.
void writeStderr(std::string_view text);

// A descriptor (O_RDWR) of a file in `dir` that no name reaches, so that
// nothing is left behind however its user ends. Where the file system has no O_TMPFILE, a file
// named `fallbackPrefix` + random letters, unlinked at once.
std::expected<UniqueFd, std::error_code> openUnnamedFile(const std::string& dir,
                                                         std::string_view fallbackPrefix);

// The names in the directory open at `dirFd`, without "." and "..", in the order the file
// system gives them. `dirFd` itself is neither moved nor closed.
std::expected<std::vector<std::string>, std::error_code> directoryNames(int dirFd);

// The status of what the entry `name` in the directory `dirFd` opens when it is read: a symbolic
// link is followed, and one that leads nowhere (dangling, a loop, no right to follow) is
// described as itself. 0, or the errno of examining the entry itself.
int statOpened(int dirFd, const char* name, struct stat& info);

}  // namespace vexo::core
