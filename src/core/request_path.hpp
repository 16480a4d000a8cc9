#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Every rule that turns a path taken from a request into a path on disk. Which function a caller
// uses decides whether a request can reach outside the shared directory, so they live together.
//
// Two rules for ".." exist on purpose:
// - Clamped: ".." at the root is dropped, as a URL cannot name anything above "/". URL paths (the
//   file servers, the router's redirects) and the filter's judgement of a value follow it, so the
//   filter judges the top directory of exactly the path the file server serves.
// - Refused when it climbs: the values that the file operations act on. A value such as
//   "x/../../docs" would be judged by one top directory and could act in another; refusing it
//   costs nothing, as the page never sends one.
// Only "/" separates segments in both: a backslash is an ordinary byte of a file name.
namespace vexo::core {

// The segments of `path` with empty and "." segments dropped and ".." removing the segment
// before it, ignored at the root.
std::vector<std::string> clampedSegments(std::string_view path);

// The canonical form of a URL path: "/" followed by its clamped segments, keeping a trailing "/".
// "" gives "/".
std::string clampedUrlPath(std::string_view path);

// The segments of a path value as clampedSegments gives them, or nullopt when a ".." climbs above
// the root, the value holds a NUL byte (the kernel would stop reading there) or a segment this
// platform's file systems would not take as it stands (isNativeName: on Windows, a stream, a
// device, a name losing its trailing dots).
std::optional<std::vector<std::string>> containedSegments(std::string_view value);

// `root` followed by each segment behind a "/" (no doubled slash when root ends with one); `root`
// alone when there are no segments.
std::string joinSegments(std::string_view root, const std::vector<std::string>& segments);

// The shared directory joined with a path value, or nullopt when the value leaves it.
std::optional<std::string> targetPath(std::string_view root, std::string_view value);

// A value that the page percent-encodes inside multipart bodies, decoded once more as a query
// value; "" when it does not decode, which then names the shared directory's root and is judged
// and refused as such.
std::string decodeOnce(std::string_view value);

// Whether clamping leaves a URL path as it is: rooted, with no empty, "." or ".." segment before
// its end (a final slash is allowed).
bool isClampedUrlPath(std::string_view path);

// A path as the kernel will read it. The kernel stops at the first NUL byte, so a path holding one
// would name another file than the one that was checked: EINVAL. Every path that a request names
// passes through here before it reaches a system call.
inline std::expected<std::string, std::error_code> kernelPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return std::string(path);
}

}  // namespace vexo::core
