#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/unique_fd.hpp"

// The file system as the rest of the server sees it, the same on every platform: descriptors
// (int) for files and directories, and changes made beneath a directory's descriptor so that
// they can never be steered elsewhere. posix_io.cpp makes these the POSIX and Linux calls of the
// same names; posix_io_windows.cpp makes them Windows handles behind C runtime descriptors,
// opened relative to their directory's handle, names in UTF-16.
//
// Failures are carried one way everywhere: std::error_code in std::generic_category, whose values
// are the errno numbers and compare equal to std::errc (Windows errors are translated).
namespace vexo::core {

// errno as a std::error_code.
std::error_code lastError();

// The errno value `error` as the failure of a std::expected.
inline std::unexpected<std::error_code> failure(int error) {
  return std::unexpected(std::error_code(error, std::generic_category()));
}

using Done = std::expected<void, std::error_code>;

// What the file system says of one entry.
struct FileStatus {
  enum class Kind : std::uint8_t { Regular, Directory, Link, Other };
  Kind kind = Kind::Other;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // last change of the content, seconds since 1970 UTC
  std::uint32_t modifiedNanos = 0;
  std::int64_t changed = 0;  // last change of the entry (content, name, attributes)
  std::uint32_t changedNanos = 0;
  std::int64_t created = 0;  // creation, where the file system keeps it (hasCreated)
  std::uint32_t createdNanos = 0;
  bool hasCreated = false;
  std::uint64_t device = 0;  // with `inode`: the same pair means the same file
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // permission bits (07777); on Windows 0666 or 0444, 0777 for folders
  std::uint64_t links = 1;

  bool isDirectory() const { return kind == Kind::Directory; }
  bool isRegular() const { return kind == Kind::Regular; }
  bool isLink() const { return kind == Kind::Link; }
};

// How openAt opens. One of Read (the default), ReadWrite, WriteOnly, with any of the others.
namespace open_flags {
constexpr unsigned kRead = 0;
constexpr unsigned kReadWrite = 1u << 0;
constexpr unsigned kWriteOnly = 1u << 1;
constexpr unsigned kCreate = 1u << 2;     // create when missing
constexpr unsigned kExclusive = 1u << 3;  // with kCreate: fail with EEXIST when it exists
constexpr unsigned kTruncate = 1u << 4;
constexpr unsigned kDirectory = 1u << 5;  // must be a directory (ENOTDIR otherwise); listable
constexpr unsigned kNoFollow = 1u << 6;   // the entry itself: a symbolic link, junction or mount
                                          // point fails with ELOOP
constexpr unsigned kBase = 1u << 7;       // only a base for the *at calls and for status (O_PATH)
constexpr unsigned kNonBlock = 1u << 8;   // a FIFO must not hang the opener
constexpr unsigned kAppend = 1u << 9;     // with kWriteOnly: every write goes to the end
}  // namespace open_flags

// The directory the process started in, as the `dir` of the *at calls: `name` is then a path.
#ifdef _WIN32
constexpr int kCurrentDir = -100;
#else
constexpr int kCurrentDir = -100;  // AT_FDCWD
#endif

// Opens the entry `name` of the directory `dir` (kCurrentDir: the path `name`). With kCreate,
// `mode` less the process's file-creation mask. "." opens `dir` itself.
std::expected<UniqueFd, std::error_code> openAt(int dir, const std::string& name, unsigned flags,
                                                unsigned mode = 0644);

// Opens the directory at the relative path `path` ("a/b") beneath `root` as a base (kBase) in one
// call that refuses every symbolic link on the way (ELOOP) and every step outside (Linux's
// openat2 with RESOLVE_BENEATH); ENOSYS where the system has no such call, and the caller then
// goes one name at a time.
std::expected<UniqueFd, std::error_code> openDirBeneath(int root, const std::string& path);

// The target that the symbolic link (or junction) `name` in `dir` holds, as stored (on Windows
// its printed form, "\\" as "/").
std::expected<std::string, std::error_code> readLinkAt(int dir, const std::string& name);

// Status of an open descriptor, of an entry of `dir` (links followed or not) and of a path: 0 or
// the errno.
int statFd(int fd, FileStatus& info);
int statAt(int dir, const std::string& name, FileStatus& info, bool followLinks);
inline int statPath(const std::string& path, FileStatus& info, bool followLinks = true) {
  return statAt(kCurrentDir, path, info, followLinks);
}

// The status of what the entry `name` in the directory `dirFd` opens when it is read: a symbolic
// link is followed, and one that leads nowhere (dangling, a loop, no right to follow) is
// described as itself. 0, or the errno of examining the entry itself.
int statOpened(int dirFd, const std::string& name, FileStatus& info);

// Makes the directory `name` in `dir` (`mode` less the file-creation mask).
Done makeDirAt(int dir, const std::string& name, unsigned mode = 0777);

// Removes the entry `name` of `dir`: an empty directory when `directory`, else anything else. A
// symbolic link, junction or mount point goes as itself, never what it points to.
Done removeAt(int dir, const std::string& name, bool directory);

// Moves `from` in `fromDir` to `to` in `toDir`, replacing what `to` names.
Done renameAt(int fromDir, const std::string& from, int toDir, const std::string& to);

// The same without ever replacing: EEXIST when `to` is taken. ENOSYS, EINVAL or EOPNOTSUPP where
// the file system offers no such rename (the caller then has its own way).
Done renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to);

// A hard link `to` in `toDir` of the entry `from` in `fromDir`; never replaces (EEXIST).
Done linkAt(int fromDir, const std::string& from, int toDir, const std::string& to);

// An unnamed file (O_TMPFILE) in the directory `dir`, opened for writing (or reading and writing),
// that linkUnnamed can name later. EOPNOTSUPP (or EISDIR, EINVAL) where the file system or the
// platform has none.
std::expected<UniqueFd, std::error_code> openUnnamedAt(int dir, bool readWrite, unsigned mode);

// Whether `fd` is such an unnamed file, which linkUnnamed can name.
bool isUnnamed(int fd);

// Gives the unnamed file `fd` the name `name` in `dir`; never replaces (EEXIST).
Done linkUnnamed(int fd, int dir, const std::string& name);

// Sets the permission bits of an open file (nothing on Windows, where they do not exist).
void setMode(int fd, unsigned mode);

// Writes all of `data`, going on after short writes and EINTR. A write that moves nothing found
// no room on the file system: ENOSPC.
std::expected<void, std::error_code> writeAll(int fd, std::string_view data);

// Writes all of `first` and then all of `second`, in as few calls as it takes.
std::expected<void, std::error_code> writeAllOf(int fd, std::string_view first,
                                                std::string_view second);

// Writes all of `data` at `offset`, whatever the file position.
std::expected<void, std::error_code> writeAllAt(int fd, std::string_view data,
                                                std::uint64_t offset);

// Reads from `offset` on until `into` is full, going on after short reads and EINTR: fewer bytes
// only where the file ends. The file position stays where it was.
std::expected<std::size_t, std::error_code> readAt(int fd, std::span<char> into,
                                                   std::uint64_t offset);

// One read from the file position: what is there, up to `into`'s size; 0 at the end.
std::expected<std::size_t, std::error_code> readSome(int fd, std::span<char> into);

// A second descriptor of the open file `fd` for a second user, without a name: one of them may
// write in sequence while the other reads with readAt, from another thread too. (POSIX: a
// duplicate, as pread moves no file position; Windows: the file opened anew through its handle,
// with a position of its own.)
std::expected<UniqueFd, std::error_code> secondDescriptor(int fd);

// Frees the blocks of bytes [offset, offset + length) of `fd` without changing its size, where
// the file system can (EOPNOTSUPP where it cannot); they then read as zeros.
Done punchHole(int fd, std::uint64_t offset, std::uint64_t length);

// Copies the content of `from` (from its position on) to the end of `to`; where the file system
// can, without the bytes passing through the process.
Done copyContent(int from, int to);

// Sets the size of the file `fd`.
Done truncateFile(int fd, std::uint64_t size);

// Reserves `size` bytes for the file `fd` where the file system can, without changing its size;
// where it cannot, nothing (no failure).
Done reserveSpace(int fd, std::uint64_t size);

// Bytes that an unprivileged writer may still put on the file system of `fd`.
std::expected<std::uint64_t, std::error_code> freeSpace(int fd);

// An advisory lock on the whole of `fd`, between the servers and sweeps that share a directory.
// EWOULDBLOCK when taken and `wait` is false. Released by unlockFile or when `fd` closes.
enum class LockKind { Shared, Exclusive };
int lockFile(int fd, LockKind kind, bool wait);
void unlockFile(int fd);

// The directory for temporary files: TMPDIR, else /tmp (on Windows: TMP, TEMP, the
// profile's); without trailing separators.
std::string temporaryDirectory();

// Best effort: a line that cannot go to stderr has nowhere else to go.
void writeStderr(std::string_view text);

// A descriptor (read and write) of a file in `dir` that no name reaches, so that nothing is left
// behind however its user ends. Where the file system has no O_TMPFILE, a file named
// `fallbackPrefix` + random letters, unlinked at once (on Windows: deleted when closed, also
// when the process is killed).
std::expected<UniqueFd, std::error_code> openUnnamedFile(const std::string& dir,
                                                         std::string_view fallbackPrefix);

// The names in the directory open at `dirFd`, without "." and "..", in the order the file
// system gives them. `dirFd` itself is neither moved nor closed.
std::expected<std::vector<std::string>, std::error_code> directoryNames(int dirFd);

// Each entry of a directory with its status (links described as themselves), as one listing
// gives them where the platform can.
struct DirectoryEntry {
  std::string name;
  FileStatus status;
};
std::expected<std::vector<DirectoryEntry>, std::error_code> directoryEntries(int dirFd);

// The file-system type of `fd`'s file system where it matters to name folding.
enum class FileSystemKind { Other, Fat, Exfat, Fuse, Ntfs };
FileSystemKind fileSystemKind(int fd);

}  // namespace vexo::core
