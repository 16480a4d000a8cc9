/*
 * Holds the active locks in one vector under a mutex and answers by scanning it, with isWithin
 * deciding how a lock's root and a key relate. No timer ends a lock: lookups, grants, refreshes
 * and unlocks first drop what has expired, so what they scan is active. Whatever changes the
 * number of locks also updates count_, which covering reads before it takes the mutex.
 */
#include "dav/lock_store.hpp"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vexo::dav {

// A common prefix is not enough: "/ab" starts with "/a" but is its sibling, so a '/' must follow.
// The root is answered first because its key already ends in that '/'.
bool isWithin(std::string_view key, std::string_view ancestor) {
  if (ancestor == "/") return true;
  return key == ancestor ||
         (key.starts_with(ancestor) && key.size() > ancestor.size() && key[ancestor.size()] == '/');
}

// The caller must hold mutex_. A lock ends at the very moment of its expiry, not after it.
void LockStore::dropExpired(LockClock::time_point now) {
  std::erase_if(locks_, [now](const ActiveLock& l) { return l.expires <= now; });
  count_ = locks_.size();
}

std::vector<ActiveLock> LockStore::covering(std::string_view key) {
  if (count_ == 0) return {};
  std::lock_guard guard(mutex_);
  dropExpired(LockClock::now());
  std::vector<ActiveLock> found;
  for (const auto& l : locks_)
    if (l.root == key || (l.infinite && isWithin(key, l.root))) found.push_back(l);
  return found;
}

std::vector<ActiveLock> LockStore::within(std::string_view key) {
  std::lock_guard guard(mutex_);
  dropExpired(LockClock::now());
  std::vector<ActiveLock> found;
  for (const auto& l : locks_)
    if (isWithin(l.root, key)) found.push_back(l);
  return found;
}

std::optional<ActiveLock> LockStore::find(std::string_view token) {
  std::lock_guard guard(mutex_);
  dropExpired(LockClock::now());
  for (const auto& l : locks_)
    if (l.token == token) return l;
  return std::nullopt;
}

LockOutcome LockStore::lock(ActiveLock& wanted) {
  std::lock_guard guard(mutex_);
  auto now = LockClock::now();
  dropExpired(now);
  for (const auto& l : locks_) {
    // An infinite lock on "/a" meets one on "/a/b" whichever came first; a depth 0 lock on "/a"
    // leaves "/a/b" free. Overlap is allowed when both locks are shared.
    bool overlaps = l.root == wanted.root || (l.infinite && isWithin(wanted.root, l.root)) ||
                    (wanted.infinite && isWithin(l.root, wanted.root));
    if (overlaps && !(l.shared && wanted.shared)) return LockOutcome::Conflict;
  }
  if (locks_.size() >= kMaxLocks) return LockOutcome::Full;
  // Written to the caller's object too, which can then report the time left.
  wanted.expires = now + wanted.timeout;
  locks_.push_back(wanted);
  count_ = locks_.size();
  return LockOutcome::Granted;
}

std::optional<ActiveLock> LockStore::refresh(std::string_view token, std::chrono::seconds timeout) {
  std::lock_guard guard(mutex_);
  auto now = LockClock::now();
  dropExpired(now);
  for (auto& l : locks_) {
    if (l.token != token) continue;
    l.timeout = timeout;
    // Time runs from now, not from the old expiry: a refresh by 600 seconds with 100 left gives
    // 600, not 700.
    l.expires = now + timeout;
    return l;
  }
  return std::nullopt;
}

bool LockStore::unlock(std::string_view token, std::string_view key) {
  std::lock_guard guard(mutex_);
  dropExpired(LockClock::now());
  auto it = std::find_if(locks_.begin(), locks_.end(), [&](const ActiveLock& l) {
    return l.token == token && (l.root == key || (l.infinite && isWithin(key, l.root)));
  });
  if (it == locks_.end()) return false;
  locks_.erase(it);
  count_ = locks_.size();
  return true;
}

void LockStore::removeWithin(std::string_view key) {
  std::lock_guard guard(mutex_);
  // A lock rooted above `key` stays, even when its depth takes in the removed resources.
  std::erase_if(locks_, [key](const ActiveLock& l) { return isWithin(l.root, key); });
  count_ = locks_.size();
}

LockStore& lockStore() {
  static LockStore store;
  return store;
}

std::string newLockToken() {
  static std::mutex mutex;
  static boost::uuids::random_generator generate;
  // The generator keeps state between calls and is not thread-safe, so callers take turns.
  std::lock_guard guard(mutex);
  return "urn:uuid:" + boost::uuids::to_string(generate());
}

}  // namespace vexo::dav
