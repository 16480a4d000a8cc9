#include "dav/dav_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "core/hidden_names.hpp"
#include "core/posix_io.hpp"
#include "core/request_path.hpp"
#include "core/unique_fd.hpp"
#include "files/new_entry.hpp"

namespace vexo::dav {

namespace {

using Done = std::expected<void, std::error_code>;
using core::failure;
using core::lastError;

// A parent opened beneath the share and the last segment of `path` (at least one segment).
struct Place {
  core::UniqueFd dir;
  std::string name;
};

std::expected<Place, std::error_code> placeOf(const files::ShareDir& share, const Segments& path) {
  if (path.empty()) return failure(EINVAL);
  auto dir = share.openDir(Segments(path.begin(), path.end() - 1));
  if (!dir) return std::unexpected(dir.error());
  return Place{std::move(*dir), path.back()};
}

Done copyFileAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
  core::UniqueFd in(::openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return std::unexpected(lastError());
  core::UniqueFd out(
      ::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(lastError());
  for (;;) {
    // The kernel copies (or shares extents) without the bytes passing through us.
    ssize_t moved = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (moved == 0) return {};
    if (moved > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return std::unexpected(lastError());
    break;
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(lastError());
    if (got == 0) return {};
    if (auto written = core::writeAll(out.get(), {buffer, static_cast<std::size_t>(got)}); !written)
      return written;
  }
}

// A directory being copied: its source and its copy, and the names still to copy.
struct Level {
  core::UniqueFd from;
  core::UniqueFd to;
  std::vector<std::string> names;
  std::size_t next = 0;
};

std::expected<Level, std::error_code> openLevel(int fromParent, const std::string& fromName,
                                                int toParent, const std::string& toName,
                                                bool members) {
  Level level;
  level.from.reset(
      ::openat(fromParent, fromName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!level.from) return std::unexpected(lastError());
  if (::mkdirat(toParent, toName.c_str(), 0777) != 0) return std::unexpected(lastError());
  level.to.reset(
      ::openat(toParent, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!level.to) return std::unexpected(lastError());
  if (members) {
    auto names = core::directoryNames(level.from.get());
    if (!names) return std::unexpected(names.error());
    level.names = std::move(*names);
  }
  return level;
}

// Copies a directory tree with a stack of its own: a tree's depth is the clients' to choose.
Done copyTree(int fromParent, const std::string& fromName, int toParent, const std::string& toName,
              bool deep) {
  std::vector<Level> stack;
  auto first = openLevel(fromParent, fromName, toParent, toName, deep);
  if (!first) return std::unexpected(first.error());
  stack.push_back(std::move(*first));
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = level.names[level.next++];
    if (core::isHiddenName(name)) continue;
    struct stat info {};
    if (::fstatat(level.from.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return std::unexpected(lastError());
    }
    if (S_ISDIR(info.st_mode)) {
      auto inner = openLevel(level.from.get(), name, level.to.get(), name, true);
      if (!inner) return std::unexpected(inner.error());
      stack.push_back(std::move(*inner));
    } else if (S_ISREG(info.st_mode)) {
      if (auto copied = copyFileAt(level.from.get(), name, level.to.get(), name); !copied)
        return copied;
    }
  }
  return {};
}

}  // namespace

namespace {

EntryInfo entryOf(const struct statx& info) {
  EntryInfo entry;
  entry.isDir = S_ISDIR(info.stx_mode);
  entry.size = info.stx_size;
  entry.modified = {static_cast<time_t>(info.stx_mtime.tv_sec),
                    static_cast<long>(info.stx_mtime.tv_nsec)};
  entry.created = entry.modified;
  if (info.stx_mask & STATX_BTIME)
    entry.created = {static_cast<time_t>(info.stx_btime.tv_sec),
                     static_cast<long>(info.stx_btime.tv_nsec)};
  entry.inode = info.stx_ino;
  return entry;
}

}  // namespace

std::expected<EntryInfo, std::error_code> statEntry(const std::string& root, const Segments& path) {
  auto kernel = core::kernelPath(core::joinSegments(root, path));
  if (!kernel) return std::unexpected(kernel.error());
  struct statx info {};
  if (::statx(AT_FDCWD, kernel->c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
    return std::unexpected(lastError());
  return entryOf(info);
}

std::expected<EntryInfo, std::error_code> statEntryAt(int dir, const std::string& name) {
  struct statx info {};
  if (::statx(dir, name.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    if (errno != ENOENT && errno != ELOOP && errno != EACCES) return std::unexpected(lastError());
    if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) !=
        0)
      return std::unexpected(lastError());
  }
  return entryOf(info);
}

std::string entityTag(const EntryInfo& info) {
  std::string tag;
  appendEntityTag(tag, info);
  return tag;
}

void appendEntityTag(std::string& out, const EntryInfo& info) {
  // Written for every member of a listed collection: hexadecimal digits without printf.
  char text[4 * 17 + 2];
  char* at = text;
  auto hex = [&](unsigned long long value, char after) {
    at = std::to_chars(at, at + 16, value, 16).ptr;
    *at++ = after;
  };
  *at++ = '"';
  hex(info.inode, '-');
  hex(info.size, '-');
  hex(static_cast<unsigned long long>(info.modified.tv_sec), '.');
  hex(static_cast<unsigned long>(info.modified.tv_nsec), '"');
  out.append(text, at);
}

std::expected<void, std::error_code> makeCollection(const std::string& root, const Segments& path) {
  return files::withShareDir(root, [&](const files::ShareDir& share) -> Done {
    auto place = placeOf(share, path);
    if (!place) return std::unexpected(place.error());
    if (::mkdirat(place->dir.get(), place->name.c_str(), 0777) != 0)
      return std::unexpected(lastError());
    return {};
  });
}

std::expected<void, std::error_code> removeEntry(const std::string& root, const Segments& path) {
  return files::withShareDir(root,
                             [&](const files::ShareDir& share) { return share.remove(path); });
}

std::expected<void, std::error_code> copyEntry(const std::string& root, const Segments& from,
                                               const Segments& to, bool deep) {
  return files::withShareDir(root, [&](const files::ShareDir& share) -> Done {
    auto source = placeOf(share, from);
    if (!source) return std::unexpected(source.error());
    auto target = placeOf(share, to);
    if (!target) return std::unexpected(target.error());
    struct stat info {};
    if (::fstatat(source->dir.get(), source->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(lastError());
    if (S_ISLNK(info.st_mode)) return failure(ELOOP);
    if (S_ISDIR(info.st_mode))
      return copyTree(source->dir.get(), source->name, target->dir.get(), target->name, deep);
    return copyFileAt(source->dir.get(), source->name, target->dir.get(), target->name);
  });
}

std::expected<void, std::error_code> moveEntry(const std::string& root, const Segments& from,
                                               const Segments& to) {
  return files::withShareDir(root, [&](const files::ShareDir& share) -> Done {
    auto source = placeOf(share, from);
    if (!source) return std::unexpected(source.error());
    auto target = placeOf(share, to);
    if (!target) return std::unexpected(target.error());
    if (::renameat2(source->dir.get(), source->name.c_str(), target->dir.get(),
                    target->name.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(lastError());
    if (::renameat(source->dir.get(), source->name.c_str(), target->dir.get(),
                   target->name.c_str()) != 0)
      return std::unexpected(lastError());
    return {};
  });
}

}  // namespace vexo::dav
