/*
 * Remembers opened small files per thread, so that a repeated request can skip the open and
 * perhaps the read. A caller tries find() first; on a miss it opens the file, passes it to store()
 * and may then attach the bytes with keepContent(). Entries are ordered for replacement by a
 * counter, and only the capacity is shared between threads.
 */
#include "http/open_file_cache.hpp"

#include <algorithm>
#include <atomic>
#include <span>

namespace vexo::http {

namespace {

std::atomic<std::size_t> capacityPerThread{OpenFileCache::kEntries};

bool sameFile(const core::FileStatus& held, const core::FileStatus& now) {
  return held.device == now.device && held.inode == now.inode && held.changed == now.changed &&
         held.changedNanos == now.changedNanos && now.isRegular();
}

}  // namespace

std::optional<OpenFileCache::Hit> OpenFileCache::find(std::string_view path) {
  for (auto& entry : entries_) {
    if (!entry.fd || entry.path != path) continue;
    core::FileStatus now;
    if (core::statPath(entry.path, now) != 0 || !sameFile(entry.st, now)) {
      // Emptying the entry also puts lastUse back to 0, so store() takes this slot before evicting
      // a live one.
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
                          const core::FileStatus& st) {
  if (!st.isRegular() || st.size > kMaxFileSize)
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
  // Bytes kept for the slot's previous file must not go out with the new descriptor.
  slot.content.reset();
  slot.lastUse = ++clock_;
}

void OpenFileCache::keepContent(std::string_view path, const core::FileStatus& st,
                                std::shared_ptr<const std::string> content) {
  // Without a matching entry nothing is kept. The size is compared here because sameFile() leaves
  // it out.
  for (auto& entry : std::span(entries_).first(capacity()))
    if (entry.fd && entry.path == path && sameFile(entry.st, st) &&
        entry.st.size == st.size) {
      entry.content = std::move(content);
      return;
    }
}

bool OpenFileCache::mayKeepContent(const core::FileStatus& st, std::int64_t now) {
  // A file changed at second 100 is refused at 103 and accepted from 104; a change time in the
  // future gives a negative age and is refused.
  return st.isRegular() && st.size <= kMaxFileSize && (st.changed != 0 || st.changedNanos != 0) &&
         now - st.changed > kSettledSeconds;
}

void OpenFileCache::clear() {
  entries_.fill(Entry{});
}

void OpenFileCache::setCapacity(std::size_t entries) {
  // The cap at kEntries keeps first(capacity()) inside the array.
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
