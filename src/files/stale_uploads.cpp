#include "files/stale_uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "core/limits.hpp"
#include "core/posix_io.hpp"

namespace vexo::files {

namespace {

constexpr std::string_view kPrefix = ".vexo-upload-";
// Directories remembered as swept; beyond this the oldest are forgotten (and may be swept again).
constexpr std::size_t kMaxRemembered = 4096;

using Clock = std::chrono::steady_clock;

struct Registry {
  std::mutex mutex;
  std::set<std::string> live;                      // directory identity + "/" + name
  std::map<std::string, Clock::time_point> swept;  // directory identity -> last sweep
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// The directory's device and inode: the same directory whatever path or descriptor reaches it.
std::string identity(int dir) {
  struct stat info {};
  if (::fstat(dir, &info) != 0) return {};
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

}  // namespace

LiveUpload::LiveUpload(int dir, std::string name) : key_(identity(dir) + "/" + std::move(name)) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.insert(key_);
}

LiveUpload::~LiveUpload() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.erase(key_);
}

void removeStaleUploads(int dir, bool always) {
  const std::string id = identity(dir);
  if (id.empty()) return;
  auto& r = registry();
  const auto now = Clock::now();
  {
    std::lock_guard lock(r.mutex);
    auto last = r.swept.find(id);
    if (!always && last != r.swept.end() && now - last->second < limits::kStaleSweepInterval)
      return;
    if (r.swept.size() >= kMaxRemembered) {
      auto oldest = r.swept.begin();
      for (auto it = r.swept.begin(); it != r.swept.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      r.swept.erase(oldest);
    }
    r.swept[id] = now;
  }
  auto names = core::directoryNames(dir);
  if (!names) return;
  const std::time_t cutoff =
      std::time(nullptr) -
      std::chrono::duration_cast<std::chrono::seconds>(limits::kStaleUploadAge).count();
  for (const auto& name : *names) {
    if (!name.starts_with(kPrefix)) continue;
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_mtime > cutoff)
      continue;
    std::lock_guard lock(r.mutex);
    if (!r.live.contains(id + "/" + name)) ::unlinkat(dir, name.c_str(), 0);
  }
}

}  // namespace vexo::files
