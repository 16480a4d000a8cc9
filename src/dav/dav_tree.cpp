/*
 * Looks up, creates, removes, copies and moves entries of a share named by path segments, and
 * derives their entity tags. Changes run inside files::withShareDir; all but removal first resolve
 * each path to an open parent directory plus a last name, then work relative to that descriptor.
 * Copying a directory walks the tree level by level, while a file takes a single exclusive create.
 * Lookups fill an EntryInfo, from which the tag is built. Failures come back as error codes, and
 * no state is kept between calls.
 */
#include "dav/dav_tree.hpp"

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

namespace of = core::open_flags;
using core::Done;
using core::failure;

// A parent opened beneath the share and the last segment of `path` (at least one segment).
struct Place {
  core::UniqueFd dir;
  std::string name;
};

// Splits off the last segment: for a, b, c it opens a/b and returns the name c, while a single
// segment opens the share's own directory. An empty path, the share itself, gives EINVAL, which
// also keeps `end() - 1` valid.
std::expected<Place, std::error_code> placeOf(const files::ShareDir& share, const Segments& path) {
  if (path.empty()) return failure(EINVAL);
  auto dir = share.openDir(Segments(path.begin(), path.end() - 1));
  if (!dir) return std::unexpected(dir.error());
  return Place{std::move(*dir), path.back()};
}

// The source is opened first, so a missing one leaves no empty target behind. Exclusive creation
// makes an existing target an error instead of overwriting it.
Done copyFileAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
  auto in = core::openAt(fromDir, fromName, of::kRead | of::kNoFollow);
  if (!in) return std::unexpected(in.error());
  auto out = core::openAt(toDir, toName, of::kWriteOnly | of::kCreate | of::kExclusive | of::kNoFollow,
                          0666);
  if (!out) return std::unexpected(out.error());
  return core::copyContent(in->get(), out->get());
}

// A directory being copied: its source and its copy, and the names still to copy.
struct Level {
  core::UniqueFd from;
  core::UniqueFd to;
  std::vector<std::string> names;
  // Index of the next name to copy; the level is finished once it equals names.size().
  std::size_t next = 0;
};

// Opens the source before making the target, so an unreadable source creates nothing. With
// `members` false the names stay empty, and copyTree then finishes after making just the
// directory.
std::expected<Level, std::error_code> openLevel(int fromParent, const std::string& fromName,
                                                int toParent, const std::string& toName,
                                                bool members) {
  Level level;
  auto from = core::openAt(fromParent, fromName, of::kDirectory | of::kNoFollow);
  if (!from) return std::unexpected(from.error());
  level.from = std::move(*from);
  if (auto made = core::makeDirAt(toParent, toName, 0777); !made)
    return std::unexpected(made.error());
  auto to = core::openAt(toParent, toName, of::kDirectory | of::kNoFollow);
  if (!to) return std::unexpected(to.error());
  level.to = std::move(*to);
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
    // This reference dies when the stack grows, so nothing may use `level` after the push_back
    // below.
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      continue;
    }
    // Advancing `next` before descending lets the parent resume at the following name once the
    // inner level is popped.
    const std::string name = level.names[level.next++];
    if (core::isHiddenName(name)) continue;
    core::FileStatus info;
    if (int error = core::statAt(level.from.get(), name, info, false); error != 0) {
      if (error == ENOENT) continue;  // removed meanwhile
      return failure(error);
    }
    // Links and special files match neither branch and are left out of the copy without an error.
    if (info.isDirectory()) {
      auto inner = openLevel(level.from.get(), name, level.to.get(), name, true);
      if (!inner) return std::unexpected(inner.error());
      stack.push_back(std::move(*inner));
    } else if (info.isRegular()) {
      if (auto copied = copyFileAt(level.from.get(), name, level.to.get(), name); !copied)
        return copied;
    }
  }
  return {};
}

}  // namespace

namespace {

EntryInfo entryOf(const core::FileStatus& info) {
  EntryInfo entry;
  entry.isDir = info.isDirectory();
  entry.size = info.size;
  entry.modified.tv_sec = static_cast<decltype(entry.modified.tv_sec)>(info.modified);
  entry.modified.tv_nsec = static_cast<decltype(entry.modified.tv_nsec)>(info.modifiedNanos);
  // Without a recorded creation time, the modification time stands in for it.
  entry.created = entry.modified;
  if (info.hasCreated) {
    entry.created.tv_sec = static_cast<decltype(entry.created.tv_sec)>(info.created);
    entry.created.tv_nsec = static_cast<decltype(entry.created.tv_nsec)>(info.createdNanos);
  }
  entry.inode = info.inode;
  return entry;
}

}  // namespace

std::expected<EntryInfo, std::error_code> statEntry(const std::string& root, const Segments& path) {
  auto kernel = core::kernelPath(core::joinSegments(root, path));
  if (!kernel) return std::unexpected(kernel.error());
  core::FileStatus info;
  if (int error = core::statPath(*kernel, info); error != 0) return failure(error);
  return entryOf(info);
}

// Follows a link to its target first. If that fails with ENOENT, ELOOP or EACCES, as with a
// dangling link, the link itself is described, so the name still yields an entry; other errors are
// returned at once.
std::expected<EntryInfo, std::error_code> statEntryAt(int dir, const std::string& name) {
  core::FileStatus info;
  if (int error = core::statAt(dir, name, info, true); error != 0) {
    if (error != ENOENT && error != ELOOP && error != EACCES) return failure(error);
    if (int again = core::statAt(dir, name, info, false); again != 0) return failure(again);
  }
  return entryOf(info);
}

std::string entityTag(const EntryInfo& info) {
  std::string tag;
  appendEntityTag(tag, info);
  return tag;
}

// Joins inode, size and modification time in hexadecimal: inode 255, size 16 and time 1 s 10 ns
// give "ff-10-1.a", quotes included. A change to any of these changes the tag. The buffer holds
// the opening quote and four values of up to 16 digits, each with one character after it: 69 of 70
// bytes.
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
    return core::makeDirAt(place->dir.get(), place->name, 0777);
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
    core::FileStatus info;
    if (int error = core::statAt(source->dir.get(), source->name, info, false); error != 0)
      return failure(error);
    // A link as the source itself is refused, not followed.
    if (info.isLink()) return failure(ELOOP);
    if (info.isDirectory())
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
    auto moved =
        core::renameNoReplaceAt(source->dir.get(), source->name, target->dir.get(), target->name);
    // Success and ordinary errors, such as an existing target, end here. Only EINVAL and ENOSYS,
    // which a file system or kernel lacking the no-replace rename reports, go on to the plain
    // rename.
    if (moved || (moved.error() != std::errc::invalid_argument &&
                  moved.error() != std::errc::function_not_supported))
      return moved;
    return core::renameAt(source->dir.get(), source->name, target->dir.get(), target->name);
  });
}

}  // namespace vexo::dav
