#include "files/share_dir.hpp"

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
// closed and reopened from the nearest open level above when the walk comes back to them.
constexpr std::size_t kHeldLevels = 32;
// Passes over a tree whose directories others keep filling while it is removed.
constexpr int kRemoveAttempts = 8;

std::atomic<bool> stepwiseOnly{false};

namespace of = core::open_flags;
using core::failure;
using core::FileStatus;

// One segment, never through a link: the entry itself is opened, and a link is refused.
std::expected<core::UniqueFd, std::error_code> openStep(int at, const std::string& name) {
  auto fd = core::openAt(at, name, of::kBase | of::kDirectory | of::kNoFollow);
  if (!fd) return fd;
  FileStatus info;
  if (core::statFd(fd->get(), info) != 0 || !info.isDirectory()) return failure(ELOOP);
  return fd;
}

std::expected<core::UniqueFd, std::error_code> openStepwise(int root, const Segments& dir) {
  auto current = core::openAt(root, ".", of::kBase | of::kDirectory);
  if (!current) return current;
  for (const auto& segment : dir) {
    auto next = openStep(current->get(), segment);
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
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  core::UniqueFd fd;                         // empty while closed to save descriptors
  std::vector<core::DirectoryEntry> pending;  // entries still to remove
};

std::expected<core::UniqueFd, std::error_code> openLevelFd(int at, const std::string& name) {
  return core::openAt(at, name, of::kDirectory | of::kNoFollow);
}

std::expected<Level, std::error_code> openLevel(int at, const std::string& name) {
  auto fd = openLevelFd(at, name);
  if (!fd) return std::unexpected(fd.error());
  FileStatus info;
  if (int error = core::statFd(fd->get(), info); error != 0) return failure(error);
  auto entries = core::directoryEntries(fd->get());
  if (!entries) return std::unexpected(entries.error());
  return Level{name, info.device, info.inode, std::move(*fd), std::move(*entries)};
}

// Reopens the last level from the nearest open level above it (or `parent`), name by name,
// provided each is still the same directory: the tree may have been moved while it was being
// removed.
std::expected<void, std::error_code> reopenLast(int parent, std::vector<Level>& levels) {
  std::size_t open = levels.size() - 1;
  while (open > 0 && !levels[open - 1].fd) --open;
  int at = open == 0 ? parent : levels[open - 1].fd.get();
  core::UniqueFd current;
  for (std::size_t i = open; i < levels.size(); ++i) {
    auto next = openLevelFd(current ? current.get() : at, levels[i].name);
    if (!next) return std::unexpected(next.error());
    FileStatus info;
    if (core::statFd(next->get(), info) != 0 || info.device != levels[i].device ||
        info.inode != levels[i].inode)
      return failure(ENOENT);  // moved away meanwhile: what was being removed is gone
    current = std::move(*next);
  }
  levels.back().fd = std::move(current);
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
  FileStatus info;
  int error = core::statAt(dir, other, info, false);
  if (error == 0) return true;
  if (error == ENOENT || error == ENOTDIR || error == EINVAL) return false;
  return std::nullopt;
}

// Whether two names in `dir` open one entry. Both stay open while they are compared: a file
// system that numbers an entry only while it is in use (FAT) cannot renumber it meanwhile.
bool sameEntry(int dir, std::string_view a, std::string_view b) {
  auto open = [&](std::string_view name) {
    if (!isPlainName(name)) return core::UniqueFd();
    // The entry itself: a link is never one with what it points to.
    auto fd = core::openAt(dir, std::string(name), of::kBase | of::kNoFollow);
    return fd ? std::move(*fd) : core::UniqueFd();
  };
  core::UniqueFd first = open(a), second = open(b);
  FileStatus one, two;
  return first && second && core::statFd(first.get(), one) == 0 &&
         core::statFd(second.get(), two) == 0 && one.device == two.device &&
         one.inode == two.inode;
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
  switch (core::fileSystemKind(dir)) {
    case core::FileSystemKind::Fat:
      // The Linux FAT driver compares long names by ASCII letters; Windows by all of Unicode.
      return core::hasNameAliases() ? access::NameFolding::Letters::Unicode
                                    : access::NameFolding::Letters::Ascii;
    case core::FileSystemKind::Exfat:
    // The FUSE file system that folds names is exFAT's (NTFS-3G and sshfs keep them apart).
    case core::FileSystemKind::Fuse:
      return access::NameFolding::Letters::Exfat;
    default:
      return access::NameFolding::Letters::Unicode;
  }
}

// Where entries have aliases that no table knows (8.3 short names), every spelling is compared
// by the entry it opens.
ShareNaming fallbackNaming() {
  return ShareNaming{{}, core::hasNameAliases()};
}

ShareNaming namingOf(int dir, const Shown& shown) {
  ShareNaming naming{shown.folding, shown.sameIdentity || core::hasNameAliases()};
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

std::expected<core::UniqueFd, std::error_code> openRoot(std::string_view root, unsigned flags) {
  auto path = core::kernelPath(root.empty() ? std::string_view(".") : root);
  if (!path) return std::unexpected(path.error());
  return core::openAt(core::kCurrentDir, *path, flags);
}

}  // namespace

ShareNaming probeNameFolding(std::string_view root) {
  auto opened = openRoot(root, of::kDirectory);
  if (!opened) return {};
  const core::UniqueFd dir = std::move(*opened);
  // Entries already there answer without writing anything.
  const std::set<std::string> listed = listedNames(dir.get());
  for (const auto& name : listed) {
    if (!hasAsciiLetter(name) || name.ends_with('.') || name.ends_with(' ')) continue;
    if (auto shown = foldingShownBy(dir.get(), listed, name)) return namingOf(dir.get(), *shown);
  }
  // Where every entry has aliases (Windows), only identities tell, whatever a probe could show.
  std::random_device random;
  std::string probe = ".vexo-probe-";
  for (int i = 0; i < 8; ++i) probe += static_cast<char>('a' + random() % 26);
  if (!core::makeDirAt(dir.get(), probe, 0700)) return fallbackNaming();
  auto shown = foldingShownBy(dir.get(), listedNames(dir.get()), probe);
  (void)core::removeAt(dir.get(), probe, true);
  return shown ? namingOf(dir.get(), *shown) : fallbackNaming();
}

std::function<bool(std::string_view, std::string_view)> sameTopEntry(std::string_view root) {
  auto opened = openRoot(root, of::kBase | of::kDirectory);
  if (!opened) return {};
  auto dir = std::make_shared<core::UniqueFd>(std::move(*opened));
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
  auto fd = openRoot(root, of::kBase | of::kDirectory);
  if (!fd) return std::unexpected(fd.error());
  return ShareDir(std::move(*fd));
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
  auto fd = core::openDirBeneath(root_.get(), relative);
  if (fd || fd.error() != std::errc::function_not_supported) return fd;
  return openStepwise(root_.get(), dir);  // a kernel older than openat2, or Windows
}

std::expected<void, std::error_code> ShareDir::createDirs(const Segments& dir) const {
  if (!validSegments(dir)) return failure(EINVAL);
  auto current = openStepwise(root_.get(), {});
  if (!current) return std::unexpected(current.error());
  for (const auto& segment : dir) {
    auto next = openStep(current->get(), segment);
    if (!next && next.error() == std::errc::no_such_file_or_directory) {
      if (auto made = core::makeDirAt(current->get(), segment, 0777);
          !made && made.error() != std::errc::file_exists)
        return std::unexpected(made.error());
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
  FileStatus info;
  if (int error = core::statAt(parent->get(), name, info, false); error != 0)
    return failure(error);
  if (info.isDirectory()) {
    // Entries created inside while the tree was being removed keep a directory from going: take
    // the tree once more, a few times, before that counts as a failure.
    std::expected<void, std::error_code> removed;
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
      removed = removeTreeAt(parent->get(), name);
      if (removed || removed.error() != std::errc::directory_not_empty) break;
    }
    return removed;
  }
  // A link (a junction too) goes as itself.
  return core::removeAt(parent->get(), name, false);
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
    if (!top.fd)
      if (auto reopened = reopenLast(parent, levels); !reopened) return reopened;
    if (!top.pending.empty()) {
      const core::DirectoryEntry item = std::move(top.pending.back());
      top.pending.pop_back();
      if (!item.status.isDirectory()) {
        // Files and links, a link to a directory too, go as themselves.
        if (auto removed = core::removeAt(top.fd.get(), item.name, false);
            !removed && removed.error() != std::errc::no_such_file_or_directory)
          return removed;
        continue;
      }
      auto child = openLevel(top.fd.get(), item.name);
      if (!child) {
        if (child.error() == std::errc::no_such_file_or_directory) continue;  // gone meanwhile
        return std::unexpected(child.error());
      }
      if (levels.size() >= kHeldLevels) levels[levels.size() - kHeldLevels].fd.reset();
      levels.push_back(std::move(*child));
      continue;
    }

    // This level is empty now: remove it from the level above.
    Level done = std::move(levels.back());
    levels.pop_back();
    done.fd.reset();
    int above = parent;
    if (!levels.empty()) {
      if (!levels.back().fd)
        if (auto reopened = reopenLast(parent, levels); !reopened) return reopened;
      above = levels.back().fd.get();
    }
    if (auto removed = core::removeAt(above, done.name, true);
        !removed && removed.error() != std::errc::no_such_file_or_directory)
      return removed;
  }
  return {};
}

}  // namespace vexo::files
