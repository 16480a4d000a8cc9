#include "files/share_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "core/platform_names.hpp"
#include "core/posix_io.hpp"

namespace vexo::files {

namespace {

// Directory descriptors a removal holds at once, however deep the tree: levels further up are
// closed and reopened through ".." when the walk comes back to them.
constexpr std::size_t kHeldLevels = 32;
// Passes over a tree whose directories others keep filling while it is removed.
constexpr int kRemoveAttempts = 8;

std::atomic<bool> stepwiseOnly{false};

using core::failure;
using core::lastError;

using core::DirStream;

bool isDirectory(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// One segment, never through a link: O_NOFOLLOW with O_PATH opens a link as itself, which the
// check below then refuses.
std::expected<core::UniqueFd, std::error_code> openStep(int at, const std::string& name) {
  core::UniqueFd fd(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int error = errno;
    struct stat info {};
    if (error == ENOTDIR && ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
      error = ELOOP;
    return failure(error);
  }
  if (!isDirectory(fd.get())) return failure(ELOOP);
  return fd;
}

std::expected<core::UniqueFd, std::error_code> openStepwise(int root, const Segments& dir) {
  core::UniqueFd current(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(lastError());
  for (const auto& segment : dir) {
    auto next = openStep(current.get(), segment);
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

bool validSegments(const Segments& segments) {
  for (const auto& segment : segments)
    if (!isPlainName(segment)) return false;
  return true;
}

struct Level {
  std::string name;  // in the level above
  dev_t device = 0;
  ino_t inode = 0;
  DirStream stream;  // null while closed to save descriptors
};

std::expected<Level, std::error_code> openLevel(int at, const std::string& name) {
  int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(lastError());
  struct stat info {};
  DIR* stream = ::fstat(fd, &info) == 0 ? ::fdopendir(fd) : nullptr;
  if (!stream) {
    auto error = lastError();
    ::close(fd);
    return std::unexpected(error);
  }
  return Level{name, info.st_dev, info.st_ino, DirStream(stream)};
}

// Reopens `above` through the ".." of `below`, provided it is still the same directory: the tree
// may have been moved while it was being removed.
std::expected<void, std::error_code> reopenAbove(Level& above, const Level& below) {
  int fd =
      ::openat(::dirfd(below.stream.get()), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(lastError());
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_dev != above.device || info.st_ino != above.inode) {
    ::close(fd);
    return failure(ESTALE);
  }
  above.stream.reset(::fdopendir(fd));
  if (!above.stream) {
    auto error = lastError();
    ::close(fd);
    return std::unexpected(error);
  }
  return {};
}

bool hasAsciiLetter(std::string_view name) {
  for (char c : name)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

std::string swapAsciiCase(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Whether the spelling `other` opens an entry although the directory lists none of that name;
// nullopt when that cannot be told. Inode numbers cannot tell: FUSE file systems give each
// spelling a number of its own.
std::optional<bool> opensUnlisted(int dir, const std::set<std::string>& listed,
                                  const std::string& other) {
  if (listed.contains(other)) return false;  // two entries, told apart by the file system
  struct stat info {};
  if (::fstatat(dir, other.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::nullopt;
}

// Whether two names in `dir` open one entry. Both stay open while they are compared: a file
// system that numbers an entry only while it is in use (FAT) cannot renumber it meanwhile.
bool sameEntry(int dir, std::string_view a, std::string_view b) {
  auto open = [&](std::string_view name) {
    return name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos
               ? core::UniqueFd()
               : core::UniqueFd(
                     ::openat(dir, std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  };
  core::UniqueFd first = open(a), second = open(b);
  struct stat one {};
  struct stat two {};
  return first && second && ::fstat(first.get(), &one) == 0 && ::fstat(second.get(), &two) == 0 &&
         one.st_dev == two.st_dev && one.st_ino == two.st_ino;
}

struct Shown {
  access::NameFolding folding;
  bool sameIdentity = false;  // the other letter case opened the entry with its own identity
};

// The folding that the listed entry `name` in `dir` shows; nullopt when it cannot be told.
std::optional<Shown> foldingShownBy(int dir, const std::set<std::string>& listed,
                                    const std::string& name) {
  const std::string swapped = swapAsciiCase(name);
  auto letterCase = opensUnlisted(dir, listed, swapped);
  auto dots = opensUnlisted(dir, listed, name + ".");
  auto blanks = opensUnlisted(dir, listed, name + " ");
  if (!letterCase || !dots || !blanks) return std::nullopt;
  Shown shown{access::NameFolding{*letterCase, *dots, *blanks}, false};
  // FUSE file systems may number each spelling apart.
  shown.sameIdentity = *letterCase && sameEntry(dir, name, swapped);
  return shown;
}

// The letters that the file system of `dir` takes for one another, where it is known.
access::NameFolding::Letters lettersOf(int dir) {
  constexpr long kExfatMagic = 0x2011BAB0;  // not in every kernel's headers
  constexpr long kFuseMagic = 0x65735546;
  struct statfs info {};
  if (::fstatfs(dir, &info) != 0) return access::NameFolding::Letters::Unicode;
  switch (static_cast<long>(info.f_type)) {
    case MSDOS_SUPER_MAGIC:
      return access::NameFolding::Letters::Ascii;
    case kExfatMagic:
    // The FUSE file system that folds names is exFAT's (NTFS-3G and sshfs keep them apart).
    case kFuseMagic:
      return access::NameFolding::Letters::Exfat;
    default:
      return access::NameFolding::Letters::Unicode;
  }
}

ShareNaming namingOf(int dir, const Shown& shown) {
  ShareNaming naming{shown.folding, shown.sameIdentity};
  naming.folding.letters = lettersOf(dir);
  // Where the file system's own rules are unknown, its answer is taken instead of a guess.
  if (naming.byIdentity && naming.folding.letters == access::NameFolding::Letters::Unicode)
    naming.folding = {};
  return naming;
}

std::set<std::string> listedNames(int dir) {
  auto names = core::directoryNames(dir);
  if (!names) return {};
  return {std::make_move_iterator(names->begin()), std::make_move_iterator(names->end())};
}

}  // namespace

ShareNaming probeNameFolding(std::string_view root) {
  auto path = core::kernelPath(root.empty() ? std::string_view(".") : root);
  if (!path) return {};
  core::UniqueFd dir(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  // Entries already there answer without writing anything.
  const std::set<std::string> listed = listedNames(dir.get());
  for (const auto& name : listed) {
    if (!hasAsciiLetter(name) || name.ends_with('.') || name.ends_with(' ')) continue;
    if (auto shown = foldingShownBy(dir.get(), listed, name)) return namingOf(dir.get(), *shown);
  }
  std::random_device random;
  std::string probe = ".vexo-probe-";
  for (int i = 0; i < 8; ++i) probe += static_cast<char>('a' + random() % 26);
  if (::mkdirat(dir.get(), probe.c_str(), 0700) != 0) return {};
  auto shown = foldingShownBy(dir.get(), listedNames(dir.get()), probe);
  ::unlinkat(dir.get(), probe.c_str(), AT_REMOVEDIR);
  return shown ? namingOf(dir.get(), *shown) : ShareNaming{};
}

std::function<bool(std::string_view, std::string_view)> sameTopEntry(std::string_view root) {
  auto path = core::kernelPath(root.empty() ? std::string_view(".") : root);
  if (!path) return {};
  auto dir =
      std::make_shared<core::UniqueFd>(::open(path->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!*dir) return {};
  return [dir](std::string_view top, std::string_view ruled) {
    return sameEntry(dir->get(), top, ruled);
  };
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
         core::isNativeName(name);
}

std::expected<ShareDir, std::error_code> ShareDir::open(std::string_view root) {
  auto path = core::kernelPath(root.empty() ? std::string_view(".") : root);
  if (!path) return std::unexpected(path.error());
  core::UniqueFd fd(::open(path->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(lastError());
  return ShareDir(std::move(fd));
}

void ShareDir::useStepwiseResolution(bool on) {
  stepwiseOnly = on;
}

std::expected<core::UniqueFd, std::error_code> ShareDir::openDir(const Segments& dir) const {
  if (!validSegments(dir)) return failure(EINVAL);
  if (dir.empty() || stepwiseOnly) return openStepwise(root_.get(), dir);
  std::string relative;
  for (const auto& segment : dir) {
    if (!relative.empty()) relative += '/';
    relative += segment;
  }
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root_.get(), relative.c_str(), &how, sizeof how);
  if (fd >= 0) return core::UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS) return std::unexpected(lastError());
  return openStepwise(root_.get(), dir);  // a kernel older than openat2
}

std::expected<void, std::error_code> ShareDir::createDirs(const Segments& dir) const {
  if (!validSegments(dir)) return failure(EINVAL);
  auto current = openStepwise(root_.get(), {});
  if (!current) return std::unexpected(current.error());
  for (const auto& segment : dir) {
    auto next = openStep(current->get(), segment);
    if (!next && next.error() == std::errc::no_such_file_or_directory) {
      if (::mkdirat(current->get(), segment.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(lastError());
      next = openStep(current->get(), segment);
    }
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return {};
}

std::expected<void, std::error_code> ShareDir::remove(const Segments& path) const {
  if (path.empty() || !validSegments(path)) return failure(EINVAL);
  auto parent = openDir(Segments(path.begin(), path.end() - 1));
  if (!parent) return std::unexpected(parent.error());
  const std::string& name = path.back();
  struct stat info {};
  if (::fstatat(parent->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(lastError());
  if (S_ISDIR(info.st_mode)) {
    // Entries created inside while the tree was being removed keep a directory from going: take
    // the tree once more, a few times, before that counts as a failure.
    std::expected<void, std::error_code> removed;
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
      removed = removeTreeAt(parent->get(), name);
      if (removed || removed.error() != std::errc::directory_not_empty) break;
    }
    return removed;
  }
  if (::unlinkat(parent->get(), name.c_str(), 0) != 0) return std::unexpected(lastError());
  return {};
}

bool isThroughLink(const std::error_code& error) {
  return error == std::errc::too_many_symbolic_link_levels;
}

bool reachedThroughLink(std::string_view root, const Segments& dir) {
  if (dir.empty()) return false;
  auto opened = withShareDir(root, [&](const ShareDir& share) { return share.openDir(dir); });
  return !opened && isThroughLink(opened.error());
}

std::expected<void, std::error_code> removeTreeAt(int parent, const std::string& name) {
  std::vector<Level> levels;
  auto first = openLevel(parent, name);
  if (!first) return std::unexpected(first.error());
  levels.push_back(std::move(*first));

  while (!levels.empty()) {
    Level& top = levels.back();
    int fd = ::dirfd(top.stream.get());
    errno = 0;
    if (const dirent* item = ::readdir(top.stream.get())) {
      std::string_view entry = item->d_name;
      if (entry == "." || entry == "..") continue;
      struct stat info {};
      if (::fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed by someone else meanwhile
        return std::unexpected(lastError());
      }
      if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(fd, item->d_name, 0) != 0 && errno != ENOENT)
          return std::unexpected(lastError());
        continue;
      }
      auto child = openLevel(fd, item->d_name);
      if (!child) {
        if (child.error() == std::errc::no_such_file_or_directory) continue;
        return std::unexpected(child.error());
      }
      if (levels.size() >= kHeldLevels) levels[levels.size() - kHeldLevels].stream.reset();
      levels.push_back(std::move(*child));
      continue;
    }
    if (errno != 0) return std::unexpected(lastError());

    // This level is empty now: remove it from the level above.
    Level done = std::move(levels.back());
    levels.pop_back();
    int above = parent;
    if (!levels.empty()) {
      if (!levels.back().stream)
        if (auto reopened = reopenAbove(levels.back(), done); !reopened) return reopened;
      above = ::dirfd(levels.back().stream.get());
    }
    done.stream.reset();
    if (::unlinkat(above, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(lastError());
  }
  return {};
}

}  // namespace vexo::files
