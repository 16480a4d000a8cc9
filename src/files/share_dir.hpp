#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "access/name_folding.hpp"
#include "core/request_path.hpp"
#include "core/unique_fd.hpp"

// How request paths reach the kernel.
namespace vexo::files {

// The segments of a path inside the shared directory: none empty, "." or "..", none holding a
// "/" or a NUL byte.
using Segments = std::vector<std::string>;

// True when `name` can be one segment of a path inside the shared directory (on Windows, none of
// the names Windows treats specially: core::isNativeName).
bool isPlainName(std::string_view name);

// The shared directory opened for changes. Every change is resolved beneath it, so that the
// kernel itself refuses any step outside, and no symbolic link is followed on the way: a link
// placed in the share may point anywhere, while the rules judge a path by its first segment.
// Reading follows the owner's links as before; only writing goes through here.
class ShareDir {
 public:
  static std::expected<ShareDir, std::error_code> open(std::string_view root);

  // The directory named by `dir` (no segments: the shared directory), opened as a base for the
  // *at calls. ELOOP when a segment is a symbolic link.
  std::expected<core::UniqueFd, std::error_code> openDir(const Segments& dir) const;

  // Creates `dir` with every missing directory above it, mode 0777 less the file-creation mask.
  // A directory that exists meanwhile is no failure.
  std::expected<void, std::error_code> createDirs(const Segments& dir) const;

  // Removes the entry `path` (at least one segment): a directory with everything below it, a
  // symbolic link as itself, never what it points to. What was removed before a failure stays
  // removed.
  std::expected<void, std::error_code> remove(const Segments& path) const;

  // For tests: resolve step by step, as on kernels without openat2.
  static void useStepwiseResolution(bool on);

 private:
  explicit ShareDir(core::UniqueFd root) : root_(std::move(root)) {}
  core::UniqueFd root_;
};

// How the file system of the shared directory compares names.
struct ShareNaming {
  // The spellings that open one entry, as far as a table can tell: exFAT's up-case table on
  // exFAT, ASCII letters on FAT, a guess over all of Unicode on other file systems that fold.
  access::NameFolding folding;
  // Every spelling of an entry opens it with the same device and inode, so comparing those tells
  // exactly which names are one; the folding is then a guess only where the file system's own
  // rules are known (FAT, exFAT), and dropped elsewhere (case-folding ext4, SMB).
  bool byIdentity = false;
};

// Whether `error`, the failure of a change, says that the change's path passes through a
// symbolic link (ELOOP from ShareDir): such a change is refused, never followed.
bool isThroughLink(const std::error_code& error);

// Whether changes inside the directory `dir` of the shared directory at `root` are refused
// because the way to it passes through a symbolic link; told by the resolution changes use.
bool reachedThroughLink(std::string_view root, const Segments& dir);

// How the file system of the shared directory `root` compares names, judged by directories
// already in it when it has one whose name holds a letter, else by a probe directory made and
// removed at once. Nothing is assumed folded when neither can be done.
ShareNaming probeNameFolding(std::string_view root);

// Whether the names `top` and `ruled` (plain names) directly below the shared directory `root`
// open one entry: the same device and inode, links not followed. Holds `root` open.
std::function<bool(std::string_view top, std::string_view ruled)> sameTopEntry(
    std::string_view root);

// Runs `change` on the shared directory at `root` opened for changes; its error when that fails.
template <class Change>
auto withShareDir(std::string_view root, Change change)
    -> decltype(change(std::declval<const ShareDir&>())) {
  auto share = ShareDir::open(root);
  if (!share) return std::unexpected(share.error());
  return change(*share);
}

// Removes the directory `name` in `parent` with everything below it, without following links and
// without recursion on the call stack, whatever the depth of the tree.
std::expected<void, std::error_code> removeTreeAt(int parent, const std::string& name);

}  // namespace vexo::files
