#include "files/tree_walk.hpp"

#include <fcntl.h>

#include <algorithm>

#include "core/hidden_names.hpp"
#include "core/posix_io.hpp"

namespace vexo::files {

namespace {

// Levels below the deepest that keep their descriptor: going back up past them reopens ".."
// instead, so a walk holds a handful of descriptors however deep the tree.
constexpr std::size_t kOpenLevels = 8;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool sameDir(int fd, dev_t dev, ino_t ino) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == dev &&
         info.st_ino == ino;
}

// The names of the directory at `fd` in byte order (empty when it cannot be read).
std::vector<std::string> sortedNames(int fd) {
  auto names = core::directoryNames(fd).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TreeWalk::TreeWalk(const std::string& root, TopFilter keepTop) : keepTop_(std::move(keepTop)) {
  // The root itself may be reached through links that the machine's owner placed.
  core::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (fd && ::fstat(fd.get(), &info) == 0) push(std::move(fd), info);
}

void TreeWalk::push(core::UniqueFd fd, const struct stat& info) {
  Level level;
  level.names = sortedNames(fd.get());
  level.fd = std::move(fd);
  level.pathLength = path_.size();
  level.dev = info.st_dev;
  level.ino = info.st_ino;
  levels_.push_back(std::move(level));
  // The root stays open; levels far above the deepest give up their descriptor.
  if (levels_.size() > kOpenLevels + 1) levels_[levels_.size() - 1 - kOpenLevels].fd.reset();
}

// The descriptor of a level, reopened through its child's ".." when it was given up. The
// directory found there must be the one left, or the rest of the level is skipped.
int TreeWalk::levelFd(std::size_t index) {
  Level& level = levels_[index];
  if (level.fd) return level.fd.get();
  if (index + 1 >= levels_.size() || !levels_[index + 1].fd) return -1;
  core::UniqueFd fd(::openat(levels_[index + 1].fd.get(), "..", kDirFlags));
  if (!fd || !sameDir(fd.get(), level.dev, level.ino)) return -1;
  level.fd = std::move(fd);
  return level.fd.get();
}

void TreeWalk::enter() {
  Level& parent = levels_.back();
  core::UniqueFd fd(::openat(parent.fd.get(), current_.name.data(), kDirFlags));
  // Replaced by something else since it was examined: its contents are left out.
  if (!fd || !sameDir(fd.get(), current_.info.st_dev, current_.info.st_ino)) return;
  path_ += '/';
  push(std::move(fd), current_.info);
}

const TreeWalk::Entry* TreeWalk::next() {
  if (enterPending_) {
    enterPending_ = false;
    enter();
  }
  while (!levels_.empty()) {
    std::size_t index = levels_.size() - 1;
    Level& level = levels_[index];
    int fd = level.next < level.names.size() ? levelFd(index) : -1;
    if (fd < 0) {
      // Done with this level: its parent needs its descriptor back before this one goes.
      if (index > 0) levelFd(index - 1);
      levels_.pop_back();
      continue;
    }
    const std::string& name = level.names[level.next++];
    if (core::isHiddenName(name) || (index == 0 && keepTop_ && !keepTop_(name))) continue;
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    path_.resize(level.pathLength);
    path_ += name;
    current_.path = path_;
    current_.name = name;
    current_.dirFd = fd;
    current_.info = info;
    enterPending_ = S_ISDIR(info.st_mode);
    return &current_;
  }
  return nullptr;
}

}  // namespace vexo::files
