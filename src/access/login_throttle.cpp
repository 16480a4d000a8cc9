#include "access/login_throttle.hpp"

#include <algorithm>

namespace vexo::access {

// The delay between attempt number `attempt` (counted from 0) and the one before it.
LoginThrottle::Clock::duration LoginThrottle::delayBefore(unsigned attempt) {
  if (attempt < kFreeAttempts) return {};
  unsigned doublings = std::min(attempt - kFreeAttempts, 16u);
  return std::min<Clock::duration>(kFirstDelay * (1u << doublings), kMaxDelay);
}

LoginThrottle::Clock::time_point LoginThrottle::admit(const std::string& address,
                                                      Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(address);
  if (found != records_.end() && now - found->second.lastSlot > kForgetAfter) {
    records_.erase(found);
    found = records_.end();
  }
  if (found == records_.end()) {
    makeRoom(now);
    found = records_.emplace(address, Record{}).first;
  }
  Record& record = found->second;
  Clock::time_point slot = now;
  if (record.attempts > 0) slot = std::max(now, record.lastSlot + delayBefore(record.attempts));
  record.lastSlot = slot;
  ++record.attempts;
  return slot;
}

void LoginThrottle::succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  records_.erase(address);
}

void LoginThrottle::makeRoom(Clock::time_point now) {
  if (records_.size() < kMaxAddresses) return;
  std::erase_if(records_,
                [&](const auto& item) { return now - item.second.lastSlot > kForgetAfter; });
  if (records_.size() < kMaxAddresses) return;
  records_.erase(std::min_element(
      records_.begin(), records_.end(),
      [](const auto& a, const auto& b) { return a.second.lastSlot < b.second.lastSlot; }));
}

LoginThrottle& loginThrottle() {
  static LoginThrottle throttle;
  return throttle;
}

}  // namespace vexo::access
