#pragma once
#include <string>
#include <string_view>
#include <vector>

// What creating a new entry in the shared tree needs to know beforehand.
namespace vexo::files {

// False only when the file system says the name does not exist; a name that cannot be examined
// counts as existing. Symbolic links are not followed, so a dangling link is a taken name.
bool nameTaken(const std::string& path);

// Whether the file system can hold every name of `segments` and the path `target` made of them:
// a request naming longer ones is refused as invalid instead of failing (or, for a path too long
// to examine, reading as taken) in the kernel.
bool fitsFileSystem(const std::vector<std::string>& segments, std::string_view target);

// The process's file-creation mask, read without changing it.
unsigned creationMask();

}  // namespace vexo::files
