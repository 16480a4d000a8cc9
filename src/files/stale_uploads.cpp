#include "files/stale_uploads.hpp"

#include <charconv>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "core/limits.hpp"
#include "core/posix_io.hpp"
#include "core/unique_fd.hpp"

namespace vexo::files {

namespace {

constexpr std::string_view kPrefix = ".vexo-upload-";
constexpr std::string_view kResumablePrefix = ".vexo-resumable-";
// Directories remembered as swept; beyond this the oldest are forgotten (and may be swept again).
constexpr std::size_t kMaxRemembered = 4096;

using Clock = std::chrono::steady_clock;

struct Registry {
  std::mutex mutex;
  std::set<std::string> live;                                // directory identity + "/" + name
  std::map<std::string, Clock::time_point> swept;            // directory identity -> last sweep
  std::map<std::string, Clock::time_point> resumablesSwept;  // the same for resumable uploads
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// The directory's device and inode: the same directory whatever path or descriptor reaches it.
std::string identity(int dir) {
  core::FileStatus info;
  if (core::statFd(dir, info) != 0) return {};
  return std::to_string(info.device) + ":" + std::to_string(info.inode);
}

// Whether a sweep of the directory `id` is due now, by the times in `swept`; if so, notes it.
bool sweepDue(std::map<std::string, Clock::time_point>& swept, const std::string& id,
              Clock::duration interval, bool always) {
  const auto now = Clock::now();
  auto last = swept.find(id);
  if (!always && last != swept.end() && now - last->second < interval) return false;
  if (swept.size() >= kMaxRemembered) {
    auto oldest = swept.begin();
    for (auto it = swept.begin(); it != swept.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    swept.erase(oldest);
  }
  swept[id] = now;
  return true;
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
  {
    std::lock_guard lock(r.mutex);
    if (!sweepDue(r.swept, id, limits::kStaleSweepInterval, always)) return;
  }
  auto names = core::directoryNames(dir);
  if (!names) return;
  const std::time_t cutoff =
      std::time(nullptr) -
      std::chrono::duration_cast<std::chrono::seconds>(limits::kStaleUploadAge).count();
  for (const auto& name : *names) {
    if (!name.starts_with(kPrefix)) continue;
    core::FileStatus info;
    if (core::statAt(dir, name, info, false) != 0 || !info.isRegular() || info.modified > cutoff)
      continue;
    std::lock_guard lock(r.mutex);
    if (!r.live.contains(id + "/" + name)) (void)core::removeAt(dir, name, false);
  }
}

std::string resumablePartName(std::int64_t expires, std::string_view id) {
  std::string name(kResumablePrefix);
  name += std::to_string(expires);
  name += '-';
  name += id;
  return name;
}

void removeExpiredResumables(int dir, std::chrono::milliseconds interval) {
  const std::string id = identity(dir);
  if (id.empty()) return;
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (!sweepDue(r.resumablesSwept, id, interval, false)) return;
  }
  auto names = core::directoryNames(dir);
  if (!names) return;
  const std::time_t now = std::time(nullptr);
  for (const auto& name : *names) {
    if (!name.starts_with(kResumablePrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kResumablePrefix.size());
    std::int64_t expires = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), expires);
    if (ec != std::errc{} || end == rest.data() + rest.size() || *end != '-' || expires >= now)
      continue;
    // A request writing it holds its lock: it goes when that request has ended.
    namespace of = core::open_flags;
    auto fd = core::openAt(dir, name, of::kRead | of::kNoFollow | of::kNonBlock);
    if (!fd || core::lockFile(fd->get(), core::LockKind::Exclusive, false) != 0) continue;
    (void)core::removeAt(dir, name, false);
  }
}

}  // namespace vexo::files
