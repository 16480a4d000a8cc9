#include "core/posix_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vexo::core {

std::error_code lastError() {
  return {errno, std::generic_category()};
}

std::expected<void, std::error_code> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(lastError());
    if (written == 0) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::size_t, std::error_code> readAt(int fd, std::span<char> into,
                                                   std::uint64_t offset) {
  std::size_t done = 0;
  while (done < into.size()) {
    auto got =
        ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(lastError());
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  std::string out = dir && *dir ? dir : "/tmp";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void writeStderr(std::string_view text) {
  (void)writeAll(STDERR_FILENO, text);
}

std::expected<UniqueFd, std::error_code> openUnnamedFile(const std::string& dir,
                                                         std::string_view fallbackPrefix) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return std::unexpected(lastError());
  std::string pattern = dir;
  if (!pattern.ends_with('/')) pattern += '/';
  pattern += fallbackPrefix;
  pattern += "XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(lastError());
  ::unlink(pattern.c_str());
  return UniqueFd(fd);
}

std::expected<std::vector<std::string>, std::error_code> directoryNames(int dirFd) {
  // A stream of its own: fdopendir takes over the descriptor and moves its offset.
  int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(lastError());
  DirStream stream(::fdopendir(own));
  if (!stream) {
    auto error = lastError();
    ::close(own);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (!item) break;
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::unexpected(lastError());
  return names;
}

int statOpened(int dirFd, const char* name, struct stat& info) {
  if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // Only links cost a second call.
  if (S_ISLNK(info.st_mode)) {
    struct stat target {};
    if (::fstatat(dirFd, name, &target, 0) == 0) info = target;
  }
  return 0;
}

}  // namespace vexo::core
