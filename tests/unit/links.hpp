#pragma once
// Symbolic links for tests, where the system can make them.
#include <filesystem>
#include <string>
#include <system_error>

#include "core/posix_io.hpp"

namespace vexo::testing {

// Why a test that needs links is skipped where none can be made.
inline constexpr const char* kNoLinks =
    "no symbolic link can be made here (Wine 8 has no CreateSymbolicLinkW; Windows needs "
    "developer mode or the right to create them)";

// Makes `link` a symbolic link to `target` (a directory when `directory`); false where the system
// makes none that reads back as a link.
inline bool makeLink(const std::filesystem::path& target, const std::filesystem::path& link,
                     bool directory = true) {
  std::error_code error;
  if (directory)
    std::filesystem::create_directory_symlink(target, link, error);
  else
    std::filesystem::create_symlink(target, link, error);
  if (error) return false;
  core::FileStatus info;
  return core::statPath(link.string(), info, false) == 0 && info.isLink();
}

}  // namespace vexo::testing
