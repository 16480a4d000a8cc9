#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vexo::access {

// Slows down the guessing of passwords from one address. Every login attempt counts until one
// succeeds. The first few are judged at once; after them each attempt from the address is judged
// no earlier than the one before it plus a delay that doubles with every attempt, up to a cap, so
// parallel connections gain nothing. Other addresses are never slowed. The table is bounded:
// quiet addresses are forgotten, the longest quiet first when it is full.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kFreeAttempts = 5;
  static constexpr auto kFirstDelay = std::chrono::seconds(1);
  static constexpr auto kMaxDelay = std::chrono::seconds(30);
  static constexpr auto kForgetAfter = std::chrono::minutes(15);
  static constexpr std::size_t kMaxAddresses = 10000;

  // Counts an attempt from `address` that arrives at `now`; gives the moment it may be judged.
  Clock::time_point admit(const std::string& address, Clock::time_point now);
  // The address logged in: it starts afresh.
  void succeeded(const std::string& address);

 private:
  struct Record {
    unsigned attempts = 0;
    Clock::time_point lastSlot{};
  };
  static Clock::duration delayBefore(unsigned attempt);
  void makeRoom(Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
};

// The one throttle of the process.
LoginThrottle& loginThrottle();

}  // namespace vexo::access
