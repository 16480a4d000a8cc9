#include "access/login_throttle.hpp"

#include <gtest/gtest.h>

namespace vexo::access {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottle, AttemptsFromOneAddressSlowDownAndQueue) {
  LoginThrottle throttle;
  const Clock::time_point t0{};
  // Attempts arriving all at once, as from parallel connections: the first five are judged at
  // once, then each waits twice as long behind the one before, up to the cap.
  std::vector<Clock::duration> waits;
  for (int i = 0; i < 12; ++i) waits.push_back(throttle.admit("10.0.0.1", t0) - t0);
  EXPECT_EQ(waits,
            (std::vector<Clock::duration>{0s, 0s, 0s, 0s, 0s, 1s, 3s, 7s, 15s, 31s, 61s, 91s}));
  // Another address is not slowed at all.
  EXPECT_EQ(throttle.admit("10.0.0.2", t0), t0);
  // An attempt long after the last slot waits only its own delay.
  EXPECT_EQ(throttle.admit("10.0.0.1", t0 + 200s), t0 + 200s);
  EXPECT_EQ(throttle.admit("10.0.0.1", t0 + 200s), t0 + 230s);
  // A success starts afresh, and so does a quarter of an hour of quiet.
  throttle.succeeded("10.0.0.1");
  EXPECT_EQ(throttle.admit("10.0.0.1", t0 + 231s), t0 + 231s);
  LoginThrottle quiet;
  for (int i = 0; i < 6; ++i) quiet.admit("10.0.0.3", t0);
  EXPECT_EQ(quiet.admit("10.0.0.3", t0 + 20min), t0 + 20min);
}

TEST(LoginThrottle, TheTableStaysBounded) {
  LoginThrottle throttle;
  const Clock::time_point t0{};
  for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses + 10; ++i)
    for (int attempt = 0; attempt < 6; ++attempt)
      throttle.admit("a" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  // The quietest addresses made room (a0 would wait until 3 s); the latest is still slowed.
  EXPECT_EQ(throttle.admit("a0", t0 + 1s), t0 + 1s);
  const auto last = t0 + std::chrono::milliseconds(LoginThrottle::kMaxAddresses + 9);
  EXPECT_GT(throttle.admit("a" + std::to_string(LoginThrottle::kMaxAddresses + 9), last), last);
}

}  // namespace
}  // namespace vexo::access
