#pragma once
#include <sys/types.h>

#include <string>

// What creating a new entry in the shared tree needs to know beforehand.
namespace vexo::files {

// False only when the file system says the name does not exist; a name that cannot be examined
// counts as existing. Symbolic links are not followed, so a dangling link is a taken name.
bool nameTaken(const std::string& path);

// The process's file-creation mask, read without changing it.
mode_t creationMask();

}  // namespace vexo::files
