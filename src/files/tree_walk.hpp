#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/posix_io.hpp"
#include "core/unique_fd.hpp"

namespace vexo::files {

// A depth-first walk of everything below a directory: within each directory the names in
// ascending byte order, a directory's own entry before its contents. Nothing is followed
// through a symbolic link. The walk keeps its own stack on the heap and opens each level
// relative to its parent's descriptor, so neither the depth of a tree nor the length of its
// paths is limited by the call stack or PATH_MAX; only a few levels hold a descriptor at once.
// Entries that cannot be examined are left out, and so are the contents of a directory that
// cannot be opened or read. Hidden names (core/hidden_names.hpp) are left out with everything
// below them, at any depth.
class TreeWalk {
 public:
  // Whether an entry directly below the root is walked, with everything below it.
  using TopFilter = std::function<bool(std::string_view name)>;

  struct Entry {
    std::string_view path;  // relative to the root, segments joined by "/"
    std::string_view name;  // the last segment
    int dirFd = -1;         // the directory that holds the entry
    core::FileStatus info;  // of the entry itself, not of what a link names
  };

  // A root that cannot be opened as a directory gives no entries. Without `keepTop` every entry
  // below the root is walked.
  explicit TreeWalk(const std::string& root, TopFilter keepTop = {});

  // The next entry, valid until the following call; nullptr at the end. When it is a directory,
  // the following calls give its contents.
  const Entry* next();

 private:
  struct Level {
    core::UniqueFd fd;  // closed while the level is far above the deepest one
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t pathLength = 0;  // of the prefix that this level's entries share
    std::string name;            // in the level above
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
  };

  void enter();
  int levelFd(std::size_t index);
  void push(core::UniqueFd fd, const core::FileStatus& info, std::string name);

  TopFilter keepTop_;
  std::vector<Level> levels_;
  std::string path_;
  Entry current_;
  bool enterPending_ = false;
};

}  // namespace vexo::files
