#pragma once
// Setting a file's modification time for tests, to the nanosecond where the system keeps it.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <cstdint>
#include <filesystem>

namespace vexo::testing {

// Sets the modification (and access) time of `path` to `seconds` since 1970 plus `nanos`; links
// are set themselves, not what they point to. False on failure.
inline bool setModifiedTime(const std::filesystem::path& path, std::int64_t seconds,
                            std::int64_t nanos = 0) {
#ifdef _WIN32
  HANDLE file = CreateFileW(path.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // FILETIME counts 100 ns steps since 1601.
  const std::int64_t ticks = (seconds + 11644473600LL) * 10000000 + nanos / 100;
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
  bool done = SetFileTime(file, nullptr, &time, &time) != 0;
  CloseHandle(file);
  return done;
#else
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
#endif
}

}  // namespace vexo::testing
