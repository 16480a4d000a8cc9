#include "http/open_file_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <span>

namespace vexo::http {

namespace {

std::atomic<std::size_t> capacityPerThread{OpenFileCache::kEntries};

bool sameFile(const struct stat& held, const struct stat& now) {
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino &&
         held.st_ctim.tv_sec == now.st_ctim.tv_sec && held.st_ctim.tv_nsec == now.st_ctim.tv_nsec &&
         S_ISREG(now.st_mode);
}

}  // namespace

std::optional<OpenFileCache::Hit> OpenFileCache::find(std::string_view path) {
  for (auto& entry : entries_) {
    if (!entry.fd || entry.path != path) continue;
    struct stat now {};
    if (::stat(entry.path.c_str(), &now) != 0 || !sameFile(entry.st, now)) {
      entry = Entry{};
      return std::nullopt;
    }
    entry.st = now;
    entry.lastUse = ++clock_;
    return Hit{entry.fd, now, entry.content};
  }
  return std::nullopt;
}

void OpenFileCache::store(std::string_view path, const std::shared_ptr<const core::UniqueFd>& fd,
                          const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxFileSize)
    return;
  const std::size_t usable = capacity();
  if (usable == 0) return;
  // The entry of the same path if there is one, else a free one (never used: 0), else the least
  // recently used.
  auto usableEntries = std::span(entries_).first(usable);
  auto same = std::find_if(usableEntries.begin(), usableEntries.end(),
                           [&](const Entry& entry) { return entry.fd && entry.path == path; });
  Entry& slot =
      same != usableEntries.end()
          ? *same
          : *std::min_element(usableEntries.begin(), usableEntries.end(),
                              [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
  slot.path.assign(path);
  slot.fd = fd;
  slot.st = st;
  slot.content.reset();
  slot.lastUse = ++clock_;
}

void OpenFileCache::keepContent(std::string_view path, const struct stat& st,
                                std::shared_ptr<const std::string> content) {
  for (auto& entry : std::span(entries_).first(capacity()))
    if (entry.fd && entry.path == path && sameFile(entry.st, st) &&
        entry.st.st_size == st.st_size) {
      entry.content = std::move(content);
      return;
    }
}

bool OpenFileCache::mayKeepContent(const struct stat& st, const struct timespec& now) {
  return S_ISREG(st.st_mode) && st.st_size >= 0 &&
         static_cast<std::uint64_t>(st.st_size) <= kMaxFileSize &&
         (st.st_ctim.tv_sec != 0 || st.st_ctim.tv_nsec != 0) &&
         now.tv_sec - st.st_ctim.tv_sec > kSettledSeconds;
}

void OpenFileCache::clear() {
  entries_.fill(Entry{});
}

void OpenFileCache::setCapacity(std::size_t entries) {
  capacityPerThread.store(std::min(entries, kEntries), std::memory_order_relaxed);
}

std::size_t OpenFileCache::capacity() {
  return capacityPerThread.load(std::memory_order_relaxed);
}

OpenFileCache& OpenFileCache::local() {
  thread_local OpenFileCache cache;
  return cache;
}

}  // namespace vexo::http
