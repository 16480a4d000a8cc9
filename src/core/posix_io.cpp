/*
 * Turns file operations into Linux system calls, mostly on a name relative to a directory
 * descriptor. Failures start in errno: lastError and doneOr wrap it for std::expected, while the
 * stat and lock calls return the number itself, with 0 for success. Nothing is kept here between
 * calls; what callers share lives in the kernel, such as file positions and locks. An unnamed file
 * goes from openUnnamedAt through the write calls to linkUnnamed, and a listing goes from
 * directoryNames through statAt into directoryEntries.
 */
#include "core/posix_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace vexo::core {

// `dir` goes to the *at calls unmapped, so the header's literal has to equal the system's own
// value.
static_assert(kCurrentDir == AT_FDCWD);

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Reads errno on failure, so the system call must be the argument itself, with nothing run in
// between.
Done doneOr(int result) {
  if (result == 0) return {};
  return std::unexpected(lastError());
}

// Leaves the creation fields as the caller had them, since struct stat carries no creation time;
// statAt does fill them.
void fill(const struct stat& st, FileStatus& info) {
  using Kind = FileStatus::Kind;
  info.kind = S_ISREG(st.st_mode)   ? Kind::Regular
              : S_ISDIR(st.st_mode) ? Kind::Directory
              : S_ISLNK(st.st_mode) ? Kind::Link
                                    : Kind::Other;
  // st_size is signed: a negative value would turn into a huge unsigned size, so it becomes 0.
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.modified = st.st_mtim.tv_sec;
  info.modifiedNanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  info.changed = st.st_ctim.tv_sec;
  info.changedNanos = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  info.device = st.st_dev;
  info.inode = st.st_ino;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  info.mode = st.st_mode & 07777;
  info.links = st.st_nlink;
}

}  // namespace

std::error_code lastError() {
  return {errno, std::generic_category()};
}

std::expected<UniqueFd, std::error_code> openAt(int dir, const std::string& name, unsigned flags,
                                                unsigned mode) {
  namespace of = open_flags;
  int os = O_CLOEXEC;
  // The first match wins: kBase over kReadWrite over kWriteOnly. kRead is 0 and cannot be tested
  // for, so it is what remains.
  if (flags & of::kBase)
    os |= O_PATH;
  else if (flags & of::kReadWrite)
    os |= O_RDWR;
  else if (flags & of::kWriteOnly)
    os |= O_WRONLY;
  else
    os |= O_RDONLY;
  if (flags & of::kCreate) os |= O_CREAT;
  if (flags & of::kExclusive) os |= O_EXCL;
  if (flags & of::kTruncate) os |= O_TRUNC;
  if (flags & of::kDirectory) os |= O_DIRECTORY;
  if (flags & of::kNoFollow) os |= O_NOFOLLOW;
  if (flags & of::kNonBlock) os |= O_NONBLOCK;
  if (flags & of::kAppend) os |= O_APPEND;
  int fd = ::openat(dir, name.c_str(), os, static_cast<mode_t>(mode));
  if (fd < 0) {
    // Saved first, because the fstatat below may overwrite errno.
    int error = errno;
    // O_DIRECTORY meets a link before O_NOFOLLOW does: tell a link apart from a file.
    struct stat st {};
    if ((flags & of::kNoFollow) && error == ENOTDIR &&
        ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      error = ELOOP;
    return failure(error);
  }
  // Wrapped before the link check, as the ELOOP return below has no close of its own.
  UniqueFd out(fd);
  // O_PATH with O_NOFOLLOW opens a link as itself: that is the refusal asked for.
  if ((flags & (of::kBase | of::kNoFollow)) == (of::kBase | of::kNoFollow)) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) return failure(ELOOP);
  }
  return out;
}

std::expected<UniqueFd, std::error_code> openDirBeneath(int root, const std::string& path) {
  // Zeroed because openat2 rejects a nonzero mode when nothing is created, and unknown nonzero
  // fields.
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // Beneath refuses absolute paths and any ".." that would climb above `root`; the other two
  // refuse links anywhere on the way, not just in the last name.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
  if (fd < 0) return std::unexpected(lastError());
  return UniqueFd(static_cast<int>(fd));
}

std::expected<std::string, std::error_code> readLinkAt(int dir, const std::string& name) {
  std::string target(4096, '\0');
  ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(lastError());
  // readlinkat writes no terminator and returns the length, so the string is cut to that count. A
  // name that is no link fails with EINVAL.
  target.resize(static_cast<std::size_t>(n));
  return target;
}

int statFd(int fd, FileStatus& info) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  fill(st, info);
  return 0;
}

int statAt(int dir, const std::string& name, FileStatus& info, bool followLinks) {
  // statx: the same status as fstatat, with the creation time where the file system keeps one.
  struct statx st {};
  if (::statx(dir, name.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW,
              STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return errno;
  using Kind = FileStatus::Kind;
  info.kind = S_ISREG(st.stx_mode)   ? Kind::Regular
              : S_ISDIR(st.stx_mode) ? Kind::Directory
              : S_ISLNK(st.stx_mode) ? Kind::Link
                                     : Kind::Other;
  info.size = st.stx_size;
  info.modified = st.stx_mtime.tv_sec;
  info.modifiedNanos = st.stx_mtime.tv_nsec;
  info.changed = st.stx_ctime.tv_sec;
  info.changedNanos = st.stx_ctime.tv_nsec;
  // The kernel reports in stx_mask which fields it really filled; without the bit, the creation
  // time is set to 0 rather than taken from the buffer.
  info.hasCreated = (st.stx_mask & STATX_BTIME) != 0;
  info.created = info.hasCreated ? st.stx_btime.tv_sec : 0;
  info.createdNanos = info.hasCreated ? st.stx_btime.tv_nsec : 0;
  // Put together in st_dev's form, so that a device and inode pair from here compares equal to one
  // from statFd.
  info.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  info.inode = st.stx_ino;
  info.mode = st.stx_mode & 07777;
  info.links = st.stx_nlink;
  return 0;
}

Done makeDirAt(int dir, const std::string& name, unsigned mode) {
  return doneOr(::mkdirat(dir, name.c_str(), static_cast<mode_t>(mode)));
}

// The kernel enforces the kind: without AT_REMOVEDIR a directory is refused, and with it a file or
// a directory that still has entries is.
Done removeAt(int dir, const std::string& name, bool directory) {
  return doneOr(::unlinkat(dir, name.c_str(), directory ? AT_REMOVEDIR : 0));
}

Done renameAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  return doneOr(::renameat(fromDir, from.c_str(), toDir, to.c_str()));
}

// The kernel tests for `to` and renames in one step, so no other process can take the name in
// between, as it could after a separate check.
Done renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  return doneOr(::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE));
}

// With flags 0 a symbolic link `from` is linked as itself, not followed.
Done linkAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  return doneOr(::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0));
}

std::expected<UniqueFd, std::error_code> openUnnamedAt(int dir, bool readWrite, unsigned mode) {
  // O_EXCL must stay out: together with O_TMPFILE it would bar linkUnnamed from naming the file
  // later.
  int fd = ::openat(dir, ".", O_TMPFILE | (readWrite ? O_RDWR : O_WRONLY) | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(lastError());
  return UniqueFd(fd);
}

bool isUnnamed(int fd) {
  // The kernel keeps O_TMPFILE on the file.
  int flags = ::fcntl(fd, F_GETFL);
  // O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared; a nonzero test would
  // also accept an ordinary directory descriptor.
  return flags >= 0 && (flags & O_TMPFILE) == O_TMPFILE;
}

Done linkUnnamed(int fd, int dir, const std::string& name) {
  // This /proc entry is a link to the open file, hence AT_SYMLINK_FOLLOW below; without it the
  // link itself would be the source.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  int first = errno;
  // A taken name or another file system would fail the second way too, so these are final.
  if (first == EEXIST || first == EXDEV) return failure(first);
  // Without /proc, AT_EMPTY_PATH does the same for a caller with the right to use it.
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return {};
  // A name taken meanwhile is reported as such; otherwise the first error says more than the
  // fallback's, which may only mean a missing right.
  return failure(errno == EEXIST ? EEXIST : first);
}

// Unlike the mode given to openAt, this one is not reduced by the file-creation mask. A failure is
// not reported.
void setMode(int fd, unsigned mode) {
  ::fchmod(fd, static_cast<mode_t>(mode));
}

std::expected<void, std::error_code> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(lastError());
    if (written == 0) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::error_code> writeAllOf(int fd, std::string_view first,
                                                std::string_view second) {
  // `done` counts over both parts as if they were joined. With sizes 10 and 5, done = 4 sends 6
  // bytes of the first and all 5 of the second; done = 12 skips the first and sends the last 3
  // from into = 2.
  std::size_t done = 0;
  const std::size_t total = first.size() + second.size();
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < first.size())
      parts[count++] = {const_cast<char*>(first.data()) + done, first.size() - done};
    std::size_t into = done > first.size() ? done - first.size() : 0;
    if (into < second.size())
      parts[count++] = {const_cast<char*>(second.data()) + into, second.size() - into};
    ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(lastError());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// `fd` must not be open for appending: Linux's pwrite then writes at the end whatever the offset.
std::expected<void, std::error_code> writeAllAt(int fd, std::string_view data,
                                                std::uint64_t offset) {
  while (!data.empty()) {
    auto written = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(lastError());
    if (written == 0) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    data.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

std::expected<std::size_t, std::error_code> readAt(int fd, std::span<char> into,
                                                   std::uint64_t offset) {
  std::size_t done = 0;
  while (done < into.size()) {
    auto got =
        ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(lastError());
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// 0 means the end to callers such as copyContent, so `into` must not be empty: that reads 0 bytes
// as well.
std::expected<std::size_t, std::error_code> readSome(int fd, std::span<char> into) {
  for (;;) {
    auto got = ::read(fd, into.data(), into.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(lastError());
    return static_cast<std::size_t>(got);
  }
}

// Null offsets make the kernel use and advance both file positions, so the buffer loop can take
// over midway without losing or repeating bytes.
Done copyContent(int from, int to) {
  for (;;) {
    // The kernel copies (or shares extents) without the bytes passing through us.
    ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (moved == 0) return {};
    if (moved > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean that this pair of files cannot be copied in the kernel, so the buffer loop
    // tries; others, such as a full disk, are final.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return std::unexpected(lastError());
    break;
  }
  char buffer[64 * 1024];
  for (;;) {
    auto got = readSome(from, {buffer, sizeof buffer});
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    if (auto written = writeAll(to, {buffer, *got}); !written) return written;
  }
}

// The duplicate shares the file position with `fd`, so only one of the two may use sequential
// calls.
std::expected<UniqueFd, std::error_code> secondDescriptor(int fd) {
  int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (second < 0) return std::unexpected(lastError());
  return UniqueFd(second);
}

Done punchHole(int fd, std::uint64_t offset, std::uint64_t length) {
  // Linux accepts PUNCH_HOLE only together with KEEP_SIZE.
  return doneOr(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                            static_cast<off_t>(offset), static_cast<off_t>(length)));
}

Done truncateFile(int fd, std::uint64_t size) {
  return doneOr(::ftruncate(fd, static_cast<off_t>(size)));
}

Done reserveSpace(int fd, std::uint64_t size) {
  // Only a help against fragmentation: a file system without it is no failure.
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return {};
  // A size of 0 also ends here: fallocate answers EINVAL, which counts as success.
  if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return {};
  return std::unexpected(lastError());
}

std::expected<std::uint64_t, std::error_code> freeSpace(int fd) {
  struct statvfs space {};
  if (::fstatvfs(fd, &space) != 0) return std::unexpected(lastError());
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
}

// flock ties the lock to the open file, not the descriptor: a duplicate from secondDescriptor
// shares it, and unlocking either one releases it for both.
int lockFile(int fd, LockKind kind, bool wait) {
  int operation = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void unlockFile(int fd) {
  ::flock(fd, LOCK_UN);
}

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Trailing slashes then go, but a lone "/" stays: "/var/tmp//"
  // gives "/var/tmp".
  std::string out = dir && *dir ? dir : "/tmp";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void writeStderr(std::string_view text) {
  (void)writeAll(STDERR_FILENO, text);
}

std::expected<UniqueFd, std::error_code> openUnnamedFile(const std::string& dir,
                                                         std::string_view fallbackPrefix) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // Only these errors suggest that O_TMPFILE is unsupported; others, such as a missing directory,
  // would stop the fallback too.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return std::unexpected(lastError());
  std::string pattern = dir;
  if (!pattern.ends_with('/')) pattern += '/';
  pattern += fallbackPrefix;
  pattern += "XXXXXX";
  // mkostemp replaces the X's in place, so `pattern` then holds the real name for the unlink. It
  // opens for reading and writing with mode 0600, like the first way.
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(lastError());
  ::unlink(pattern.c_str());
  return UniqueFd(fd);
}

std::expected<std::vector<std::string>, std::error_code> directoryNames(int dirFd) {
  // A stream of its own: fdopendir takes over the descriptor and moves its offset.
  int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(lastError());
  DirStream stream(::fdopendir(own));
  if (!stream) {
    // Taken before close, which may change errno. The close is needed because a failed fdopendir
    // leaves the descriptor with its caller.
    auto error = lastError();
    ::close(own);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // reset each round, as storing a name may also set it.
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (!item) break;
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::unexpected(lastError());
  return names;
}

std::expected<std::vector<DirectoryEntry>, std::error_code> directoryEntries(int dirFd) {
  auto names = directoryNames(dirFd);
  if (!names) return std::unexpected(names.error());
  std::vector<DirectoryEntry> out;
  out.reserve(names->size());
  for (auto& name : *names) {
    DirectoryEntry entry{std::move(name), {}};
    // Uses entry.name, as `name` has been moved from. Any error but ENOENT gives up the whole
    // listing.
    if (int error = statAt(dirFd, entry.name, entry.status, false); error != 0) {
      if (error == ENOENT) continue;  // gone meanwhile
      return failure(error);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// POSIX lets an open file be renamed or unlinked; its holders keep using it.
bool openFilesHinderChanges() {
  return false;
}

// A failed query gives Other, the same as an unlisted type, and Ntfs is never returned here.
FileSystemKind fileSystemKind(int fd) {
  constexpr long kExfatMagic = 0x2011BAB0;  // not in every kernel's headers
  constexpr long kFuseMagic = 0x65735546;
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return FileSystemKind::Other;
  switch (static_cast<long>(info.f_type)) {
    case MSDOS_SUPER_MAGIC:
      return FileSystemKind::Fat;
    case kExfatMagic:
      return FileSystemKind::Exfat;
    case kFuseMagic:
      return FileSystemKind::Fuse;
    default:
      return FileSystemKind::Other;
  }
}


}  // namespace vexo::core
