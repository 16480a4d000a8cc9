#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Turning the path values that requests carry into paths inside the shared directory.
namespace vexo::files {

// The segments of a slash-separated path value below the shared directory: empty and "."
// segments dropped, ".." removing the segment before it. nullopt when a ".." climbs above the
// shared directory, or when the value holds a NUL byte: such a value is refused rather than
// clamped, so that it can never be judged by one top directory and act in another.
std::optional<std::vector<std::string>> normalizeSegments(std::string_view value);

// The shared directory joined with a path value, or nullopt when the value leaves it.
std::optional<std::string> targetPath(std::string_view root, std::string_view value);

// A value that the page percent-encodes inside multipart bodies, decoded once more as a query
// value; "" when it does not decode.
std::string decodeOnce(std::string_view value);

// False only when the file system says the name does not exist; a name that cannot be examined
// counts as existing. Symbolic links are not followed, so a dangling link is a taken name.
bool nameTaken(const std::string& path);

// The process's file-creation mask, read without changing it.
mode_t creationMask();

}  // namespace vexo::files
