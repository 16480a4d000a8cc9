#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The write locks of WebDAV clients. They live in memory for the life of the process: a client
// that finds its lock gone after a restart locks again. Resources are named by their key, "/"
// followed by the path's segments joined by "/" ("/" for the share's root).
namespace vexo::dav {

using LockClock = std::chrono::steady_clock;

// Locks held at once in the process; a further LOCK is refused until some end or expire.
inline constexpr std::size_t kMaxLocks = 10000;
// The longest a lock lasts without a refresh, and what "Infinite" is given.
inline constexpr std::chrono::seconds kMaxLockTimeout{3600};
// What a LOCK without a usable Timeout header gets.
inline constexpr std::chrono::seconds kDefaultLockTimeout{600};

struct ActiveLock {
  std::string token;     // "urn:uuid:..."
  std::string root;      // the key of the locked resource
  std::string rootHref;  // its URL path, as lock discovery names it
  bool shared = false;
  bool infinite = false;  // depth infinity: the members of a collection too
  std::string owner;      // the client's owner XML, returned as given
  std::string account;    // who took it: only they may use its token
  std::chrono::seconds timeout{};
  LockClock::time_point expires{};
};

// Whether `key` is `ancestor` or lies below it.
bool isWithin(std::string_view key, std::string_view ancestor);

enum class LockOutcome { Granted, Conflict, Full };

class LockStore {
 public:
  // The locks whose scope takes `key`: on it, or depth infinity on a collection above it.
  std::vector<ActiveLock> covering(std::string_view key);
  // The locks on `key` or anywhere below it.
  std::vector<ActiveLock> within(std::string_view key);
  // The lock with `token`, if it is active.
  std::optional<ActiveLock> find(std::string_view token);

  // A new lock on `key`, unless a lock it would share a resource with forbids it (an exclusive
  // one on either side).
  LockOutcome lock(ActiveLock& wanted);
  // Extends the lock with `token` by `timeout`; nullopt when it is not active.
  std::optional<ActiveLock> refresh(std::string_view token, std::chrono::seconds timeout);
  // Ends the lock with `token` when its scope takes `key`; false when no such lock is active.
  bool unlock(std::string_view token, std::string_view key);
  // The resources at and below `key` are gone: so are their locks.
  void removeWithin(std::string_view key);

 private:
  void dropExpired(LockClock::time_point now);

  std::mutex mutex_;
  std::vector<ActiveLock> locks_;
  // How many locks there are, read without the mutex: a listing of a share without locks asks
  // for each of its entries, and should not queue on the mutex for nothing.
  std::atomic<std::size_t> count_{0};
};

// The one store of the process.
LockStore& lockStore();

// A new lock token.
std::string newLockToken();

}  // namespace vexo::dav
