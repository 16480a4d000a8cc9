#include "files/tree_walk.hpp"

#include <algorithm>

#include "core/hidden_names.hpp"
#include "core/posix_io.hpp"

namespace vexo::files {

namespace {

// Levels below the deepest that keep their descriptor: going back up past them reopens them
// from the nearest level above that kept one, so a walk holds a handful of descriptors however
// deep the tree.
constexpr std::size_t kOpenLevels = 8;
constexpr unsigned kDirFlags = core::open_flags::kDirectory | core::open_flags::kNoFollow;

core::UniqueFd openDir(int at, const std::string& name) {
  auto fd = core::openAt(at, name, kDirFlags);
  return fd ? std::move(*fd) : core::UniqueFd();
}

bool sameDir(int fd, std::uint64_t dev, std::uint64_t ino) {
  core::FileStatus info;
  return core::statFd(fd, info) == 0 && info.isDirectory() && info.device == dev &&
         info.inode == ino;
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
  auto fd = core::openAt(core::kCurrentDir, root, core::open_flags::kDirectory);
  core::FileStatus info;
  if (fd && core::statFd(fd->get(), info) == 0) push(std::move(*fd), info, {});
}

void TreeWalk::push(core::UniqueFd fd, const core::FileStatus& info, std::string name) {
  Level level;
  level.names = sortedNames(fd.get());
  level.fd = std::move(fd);
  level.pathLength = path_.size();
  level.name = std::move(name);
  level.dev = info.device;
  level.ino = info.inode;
  levels_.push_back(std::move(level));
  // The root stays open; levels far above the deepest give up their descriptor.
  if (levels_.size() > kOpenLevels + 1) levels_[levels_.size() - 1 - kOpenLevels].fd.reset();
}

// The descriptor of a level, reopened name by name from the nearest level above that kept its
// descriptor (the root always does) when it was given up. Each directory found on the way must
// be the one left, or the rest of the level is skipped.
int TreeWalk::levelFd(std::size_t index) {
  Level& level = levels_[index];
  if (level.fd) return level.fd.get();
  std::size_t open = index;
  while (open > 0 && !levels_[open - 1].fd) --open;
  if (open == 0) return -1;
  core::UniqueFd current;
  for (std::size_t i = open; i <= index; ++i) {
    core::UniqueFd next = openDir(current ? current.get() : levels_[open - 1].fd.get(),
                                  levels_[i].name);
    if (!next || !sameDir(next.get(), levels_[i].dev, levels_[i].ino)) return -1;
    current = std::move(next);
  }
  level.fd = std::move(current);
  return level.fd.get();
}

void TreeWalk::enter() {
  Level& parent = levels_.back();
  std::string name(current_.name);
  core::UniqueFd fd = openDir(parent.fd.get(), name);
  // Replaced by something else since it was examined: its contents are left out.
  if (!fd || !sameDir(fd.get(), current_.info.device, current_.info.inode)) return;
  path_ += '/';
  push(std::move(fd), current_.info, std::move(name));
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
    core::FileStatus info;
    if (core::statAt(fd, name, info, false) != 0) continue;
    path_.resize(level.pathLength);
    path_ += name;
    current_.path = path_;
    current_.name = name;
    current_.dirFd = fd;
    current_.info = info;
    enterPending_ = info.isDirectory();
    return &current_;
  }
  return nullptr;
}

}  // namespace vexo::files
