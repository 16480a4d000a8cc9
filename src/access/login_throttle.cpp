/*
 * Keeps one record per client address with its failures, the attempts being judged and a queue of
 * those waiting, and derives from these when the next attempt may go. An attempt gets a ticket
 * from admit(), asks waitUntil() until that returns nothing, and ends through failed(),
 * succeeded() or left(), which give back its place. One mutex guards the records, the tickets and
 * the count of waiters; wake callbacks are copied out under it and called after it is released.
 */
#include "access/login_throttle.hpp"

#include <algorithm>

#include "core/limits.hpp"

namespace vexo::access {

// The delay between attempt number `attempt` (counted from 0) and the one before it.
LoginThrottle::Clock::duration LoginThrottle::delayBefore(unsigned attempt) {
  if (attempt < limits::kLoginFreeAttempts) return {};
  // The limit of 16 keeps the shift within the width of unsigned, however many failures pile up.
  // The first attempt past the free ones waits kLoginFirstDelay, the next twice that, until
  // kLoginMaxDelay takes over.
  unsigned doublings = std::min(attempt - limits::kLoginFreeAttempts, 16u);
  return std::min<Clock::duration>(limits::kLoginFirstDelay * (1u << doublings),
                                   limits::kLoginMaxDelay);
}

LoginThrottle::Clock::time_point LoginThrottle::turnOf(const Record& record, std::size_t position,
                                                       Clock::time_point now) {
  // The loop charges each waiter ahead as one more failure. With the free attempts just used up,
  // nothing being judged and lastTurn equal to now, position 0 goes after one first delay and
  // position 1 after three (1 + 2), unless the cap cuts in.
  unsigned counted = record.failures + record.judging;
  Clock::time_point turn = record.lastTurn;
  for (std::size_t i = 0; i <= position; ++i) turn = std::max(now, turn + delayBefore(counted++));
  return turn;
}

LoginThrottle::Admission LoginThrottle::admit(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(address);
  if (found != records_.end() && found->second.idle() &&
      now - found->second.lastTurn > limits::kLoginForgetAfter) {
    records_.erase(found);
    found = records_.end();
  }
  if (found == records_.end()) {
    // Room is made before the insert: a new record is idle and its lastTurn is the clock's epoch,
    // so makeRoom() could take it for the quietest and erase it.
    makeRoom(now);
    found = records_.emplace(address, Record{}).first;
  }
  Record& record = found->second;
  Clock::time_point turn = turnOf(record, record.waiting.size(), now);
  if (turn <= now && record.waiting.empty()) {
    ++record.judging;
    record.lastTurn = now;
    tickets_.emplace(++lastTicket_, TicketState{address, true});
    return {lastTicket_, {}};
  }
  if (turn - now > limits::kLoginMaxWait || waiting_ >= limits::kLoginMaxWaiting) {
    // Trying again this much later, the client would find its turn within the wait allowed if
    // nobody else came meanwhile.
    auto beyond = std::chrono::ceil<std::chrono::seconds>(turn - now - limits::kLoginMaxWait);
    // When the total of waiters caused the refusal, `beyond` may be zero or negative; the clamp
    // still gives one second.
    return {0,
            std::clamp<Clock::duration>(beyond, std::chrono::seconds(1), limits::kLoginMaxDelay)};
  }
  record.waiting.push_back({++lastTicket_, {}});
  ++waiting_;
  tickets_.emplace(lastTicket_, TicketState{address, false});
  return {lastTicket_, {}};
}

std::optional<LoginThrottle::Clock::time_point> LoginThrottle::waitUntil(Ticket ticket,
                                                                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto state = tickets_.find(ticket);
  if (state == tickets_.end() || state->second.judging) return std::nullopt;
  Record& record = records_.at(state->second.address);
  auto waiter = std::find_if(record.waiting.begin(), record.waiting.end(),
                             [&](const Waiter& w) { return w.ticket == ticket; });
  auto position = static_cast<std::size_t>(waiter - record.waiting.begin());
  Clock::time_point turn = turnOf(record, position, now);
  // Only the front waiter can start. One further back gets a time even if that has been reached,
  // since those ahead go first.
  if (position > 0 || turn > now) return turn;
  record.waiting.pop_front();
  --waiting_;
  ++record.judging;
  record.lastTurn = now;
  state->second.judging = true;
  return std::nullopt;
}

void LoginThrottle::onChange(Ticket ticket, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  auto state = tickets_.find(ticket);
  if (state == tickets_.end() || state->second.judging) return;
  for (Waiter& waiter : records_.at(state->second.address).waiting)
    if (waiter.ticket == ticket) waiter.wake = std::move(wake);
}

LoginThrottle::Record* LoginThrottle::finish(Ticket ticket, Wakes& wakes) {
  auto state = tickets_.find(ticket);
  if (state == tickets_.end()) return nullptr;
  // The record is sure to exist: admit() and makeRoom() erase idle ones only, and a live ticket
  // keeps its record from being idle.
  auto found = records_.find(state->second.address);
  Record& record = found->second;
  if (state->second.judging) {
    --record.judging;
  } else {
    std::erase_if(record.waiting, [&](const Waiter& w) { return w.ticket == ticket; });
    --waiting_;
  }
  tickets_.erase(state);
  for (const Waiter& waiter : record.waiting)
    if (waiter.wake) wakes.push_back(waiter.wake);
  return &record;
}

void LoginThrottle::failed(Ticket ticket, std::string_view account) {
  std::lock_guard lock(mutex_);
  Wakes unchanged;  // one failure takes the place of one attempt being judged
  Record* record = finish(ticket, unchanged);
  if (!record) return;
  ++record->failures;
  // Without an account name, or past the cap on names, the failure stays in the total only, and no
  // success takes it off.
  if (account.empty()) return;
  auto known = record->byAccount.find(std::string(account));
  if (known != record->byAccount.end())
    ++known->second;
  else if (record->byAccount.size() < limits::kLoginMaxAccountsPerAddress)
    record->byAccount.emplace(account, 1);
}

void LoginThrottle::succeeded(Ticket ticket, std::string_view account) {
  Wakes wakes;
  {
    std::lock_guard lock(mutex_);
    Record* record = finish(ticket, wakes);
    if (!record) return;
    if (auto own = record->byAccount.find(std::string(account)); own != record->byAccount.end()) {
      // Cannot wrap below zero, as each count in byAccount was also added to failures. With 5
      // failures, 3 of them at this account, 2 remain.
      record->failures -= own->second;
      record->byAccount.erase(own);
    }
  }
  run(wakes);
}

void LoginThrottle::left(Ticket ticket) {
  Wakes wakes;
  {
    std::lock_guard lock(mutex_);
    finish(ticket, wakes);
  }
  run(wakes);
}

// Callers release mutex_ first: a wake that calls waitUntil() would otherwise lock it twice on one
// thread.
void LoginThrottle::run(const Wakes& wakes) {
  for (const auto& wake : wakes) wake();
}

void LoginThrottle::makeRoom(Clock::time_point now) {
  if (records_.size() < limits::kLoginMaxAddresses) return;
  std::erase_if(records_, [&](const auto& item) {
    return item.second.idle() && now - item.second.lastTurn > limits::kLoginForgetAfter;
  });
  if (records_.size() < limits::kLoginMaxAddresses) return;
  // Addresses with attempts under way stay: each of those holds a connection, which is bounded.
  auto quietest = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it)
    if (it->second.idle() &&
        (quietest == records_.end() || it->second.lastTurn < quietest->second.lastTurn))
      quietest = it;
  if (quietest != records_.end()) records_.erase(quietest);
}

LoginThrottle& loginThrottle() {
  static LoginThrottle throttle;
  return throttle;
}

}  // namespace vexo::access
