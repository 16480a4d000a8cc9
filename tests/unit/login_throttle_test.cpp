#include "access/login_throttle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/limits.hpp"

namespace vexo::access {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;
using Ticket = LoginThrottle::Ticket;
const Clock::time_point t0{};

// Admits an attempt that must be given a ticket.
Ticket admitted(LoginThrottle& throttle, const std::string& address, Clock::time_point now) {
  auto admission = throttle.admit(address, now);
  EXPECT_NE(admission.ticket, 0u) << address;
  return admission.ticket;
}

// Fails `count` attempts from `address` at `account`, one after the other from `now`, each at
// its turn; gives the moment of the last turn.
Clock::time_point fail(LoginThrottle& throttle, const std::string& address,
                       std::string_view account, int count, Clock::time_point now = t0) {
  for (int i = 0; i < count; ++i) {
    Ticket ticket = admitted(throttle, address, now);
    if (auto next = throttle.waitUntil(ticket, now)) now = *next;
    EXPECT_EQ(throttle.waitUntil(ticket, now), std::nullopt) << "attempt " << i;
    throttle.failed(ticket, account);
  }
  return now;
}

// How long after `now` the attempt's turn is expected; 0 when it has come.
Clock::duration waitOf(LoginThrottle& throttle, Ticket ticket, Clock::time_point now) {
  auto next = throttle.waitUntil(ticket, now);
  return next ? *next - now : Clock::duration{};
}

TEST(LoginThrottle, AttemptsFromOneAddressTakeTurnsWithDoublingDelaysUpToTheWaitAllowed) {
  LoginThrottle throttle;
  // Attempts arriving all at once, as from parallel connections: the first five are judged at
  // once, then each waits twice as long behind the one before; one whose turn would be more than
  // 30 s away is refused, with a hint of when asking again makes sense.
  std::vector<Ticket> tickets;
  std::vector<Clock::duration> waits;
  for (int i = 0; i < 9; ++i) {
    tickets.push_back(admitted(throttle, "10.0.0.1", t0));
    waits.push_back(waitOf(throttle, tickets.back(), t0));
  }
  EXPECT_EQ(waits, (std::vector<Clock::duration>{0s, 0s, 0s, 0s, 0s, 1s, 3s, 7s, 15s}));
  auto refused = throttle.admit("10.0.0.1", t0);
  EXPECT_EQ(refused.ticket, 0u);
  EXPECT_EQ(refused.retryAfter, 1s);
  // Another address is not slowed at all.
  EXPECT_EQ(waitOf(throttle, admitted(throttle, "10.0.0.2", t0), t0), 0s);

  // Turns come in order: only the first in line goes when its moment has come.
  for (int i = 0; i < 5; ++i) throttle.failed(tickets[i], "alice");
  EXPECT_EQ(waitOf(throttle, tickets[6], t0 + 1s), 2s);
  EXPECT_EQ(waitOf(throttle, tickets[5], t0 + 1s), 0s);
  EXPECT_EQ(waitOf(throttle, tickets[6], t0 + 3s), 0s);

  // At the cap, one attempt waits 30 s and the next is refused.
  LoginThrottle capped;
  const auto now = fail(capped, "10.0.0.3", "alice", 11);
  EXPECT_EQ(now, t0 + 61s);
  Ticket next = admitted(capped, "10.0.0.3", now);
  EXPECT_EQ(waitOf(capped, next, now), 30s);
  EXPECT_EQ(capped.admit("10.0.0.3", now).ticket, 0u);
  EXPECT_EQ(capped.admit("10.0.0.3", now).retryAfter, 30s);
  // A quarter of an hour of quiet starts afresh.
  capped.left(next);
  EXPECT_EQ(waitOf(capped, admitted(capped, "10.0.0.3", now + 20min), now + 20min), 0s);
}

TEST(LoginThrottle, AttemptsThatLeaveFreeTheirPlaceAtOnce) {
  LoginThrottle throttle;
  fail(throttle, "10.0.0.1", "alice", 5);
  int woken = 0;
  std::vector<Ticket> line;
  for (int i = 0; i < 4; ++i) {
    line.push_back(admitted(throttle, "10.0.0.1", t0));
    throttle.onChange(line.back(), [&] { ++woken; });
  }
  EXPECT_EQ(waitOf(throttle, line[3], t0), 15s);
  EXPECT_EQ(throttle.admit("10.0.0.1", t0).ticket, 0u);
  // Their clients go: those behind move up, are told so, and a newcomer finds room again.
  throttle.left(line[0]);
  throttle.left(line[1]);
  EXPECT_EQ(woken, 3 + 2);
  EXPECT_EQ(waitOf(throttle, line[2], t0), 1s);
  EXPECT_EQ(waitOf(throttle, line[3], t0), 3s);
  throttle.left(line[2]);
  throttle.left(line[3]);
  // Nothing of them is left: the owner's attempt waits only for the five real failures.
  Ticket owner = admitted(throttle, "10.0.0.1", t0);
  EXPECT_EQ(waitOf(throttle, owner, t0), 1s);
  EXPECT_EQ(waitOf(throttle, owner, t0 + 1s), 0s);
  // An attempt that had its turn and then held no guess frees its place too.
  throttle.left(owner);
  EXPECT_EQ(waitOf(throttle, admitted(throttle, "10.0.0.1", t0 + 1s), t0 + 1s), 1s);
}

TEST(LoginThrottle, ASuccessClearsOnlyTheFailuresAtItsOwnAccount) {
  // An attacker with an account of his own guesses at alice's and logs in between his guesses:
  // his guesses still add up.
  LoginThrottle throttle;
  fail(throttle, "10.0.0.1", "alice", 4);
  Ticket own = admitted(throttle, "10.0.0.1", t0);
  ASSERT_EQ(throttle.waitUntil(own, t0), std::nullopt);
  throttle.succeeded(own, "mallory");
  fail(throttle, "10.0.0.1", "alice", 1);
  // Five guesses at alice: the attempt after them waits, and mallory's success did not help.
  Ticket after = admitted(throttle, "10.0.0.1", t0);
  EXPECT_GT(waitOf(throttle, after, t0), 0s);

  // The owner who mistyped logs in: his own failures go, those at other names and at unknown
  // names stay.
  LoginThrottle office;
  fail(office, "10.0.0.2", "bob", 3);
  fail(office, "10.0.0.2", "", 1);
  fail(office, "10.0.0.2", "carol", 1);
  Ticket bob = admitted(office, "10.0.0.2", t0);
  EXPECT_EQ(waitOf(office, bob, t0), 1s);
  ASSERT_EQ(office.waitUntil(bob, t0 + 1s), std::nullopt);
  office.succeeded(bob, "bob");
  // Two failures left: three more are judged at once, the next waits again.
  EXPECT_EQ(fail(office, "10.0.0.2", "carol", 3, t0 + 1s), t0 + 1s);
  EXPECT_EQ(waitOf(office, admitted(office, "10.0.0.2", t0 + 1s), t0 + 1s), 1s);
}

TEST(LoginThrottle, TheTableStaysBounded) {
  LoginThrottle throttle;
  for (std::size_t i = 0; i < limits::kLoginMaxAddresses + 10; ++i)
    fail(throttle, "a" + std::to_string(i), "alice", 6, t0 + std::chrono::milliseconds(i));
  // The quietest addresses made room (a0 would wait); the latest is still slowed.
  EXPECT_EQ(waitOf(throttle, admitted(throttle, "a0", t0 + 1s), t0 + 1s), 0s);
  const auto last = t0 + std::chrono::milliseconds(limits::kLoginMaxAddresses + 9);
  EXPECT_GT(
      waitOf(throttle,
             admitted(throttle, "a" + std::to_string(limits::kLoginMaxAddresses + 9), last), last),
      0s);
}

}  // namespace
}  // namespace vexo::access
