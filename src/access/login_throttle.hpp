#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexo::access {

// Slows down the guessing of passwords from one address. Failed logins are counted per address
// and, within it, per account name: a success clears only the failures at its own account, so
// logging in to an account of one's own never clears the guesses at another. While an address
// has fewer than a few failures its attempts are judged at once; after them its attempts take
// turns, each no earlier than the turn before it plus a delay that doubles with every failure, up
// to a cap, so parallel connections gain nothing. Attempts being judged count as failures until
// they are known not to be. An attempt that leaves before it is judged (its client has gone)
// frees its place at once; one whose turn would be more than kLoginMaxWait away is refused. Other
// addresses are never slowed. The table is bounded: quiet addresses are forgotten, the quietest
// first when it is full.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Ticket = std::uint64_t;

  struct Admission {
    Ticket ticket = 0;             // 0: refused
    Clock::duration retryAfter{};  // when refused: how long the client had better wait
  };

  // An attempt from `address` arrives at `now`: its ticket, or a refusal when its turn could be
  // more than kLoginMaxWait away or too many attempts are waiting already.
  Admission admit(const std::string& address, Clock::time_point now);
  // Whether the attempt's turn has come at `now`: nothing when it has (the attempt is then being
  // judged), else the moment to look again. Its turn comes no later than admit() promised, and
  // sooner when attempts ahead of it leave or succeed.
  std::optional<Clock::time_point> waitUntil(Ticket ticket, Clock::time_point now);
  // Called, from any thread and without the throttle's lock, whenever the waiting attempt's turn
  // may have come sooner than waitUntil() said.
  void onChange(Ticket ticket, std::function<void()> wake);

  // The outcome of an attempt that had its turn. `account`: the name it failed at when such an
  // account exists, else "".
  void failed(Ticket ticket, std::string_view account);
  void succeeded(Ticket ticket, std::string_view account);
  // The attempt ends unjudged: its client left, the server stops, or it held no guess.
  void left(Ticket ticket);

 private:
  struct Waiter {
    Ticket ticket;
    std::function<void()> wake;
  };
  struct Record {
    std::unordered_map<std::string, unsigned> byAccount;  // failures each success may clear
    unsigned failures = 0;                                // all of them
    unsigned judging = 0;  // attempts whose turn came, not yet judged
    std::deque<Waiter> waiting;
    Clock::time_point lastTurn{};
    bool idle() const { return judging == 0 && waiting.empty(); }
  };
  struct TicketState {
    std::string address;
    bool judging = false;
  };
  using Wakes = std::deque<std::function<void()>>;

  static Clock::duration delayBefore(unsigned attempt);
  // When each waiting attempt of `record` may go, in order, if every attempt ahead fails.
  static Clock::time_point turnOf(const Record& record, std::size_t position,
                                  Clock::time_point now);
  void makeRoom(Clock::time_point now);
  // Ends the ticket; the address's waiting attempts are to be woken.
  Record* finish(Ticket ticket, Wakes& wakes);
  static void run(const Wakes& wakes);

  std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
  std::unordered_map<Ticket, TicketState> tickets_;
  Ticket lastTicket_ = 0;
  std::size_t waiting_ = 0;  // in all records
};

// The one throttle of the process.
LoginThrottle& loginThrottle();

}  // namespace vexo::access
