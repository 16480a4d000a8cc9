#pragma once
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

// Deadlines on a connection's waits for its peer. Slow but moving peers are never cut: only a
// wait that passes its deadline, or any wait of a connection evicted to admit a new one, ends.
namespace vexo::http {

class PeerWaits {
 public:
  using Clock = std::chrono::steady_clock;

  PeerWaits(boost::asio::ip::tcp::socket& socket, Clock::time_point start) : socket_(socket) {
    lastProgress_.store(start.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Brackets every wait on the peer: the deadline it must meet, and whether bytes moved.
  void begin(Clock::time_point deadline) {
    deadline_ = deadline;
    waiting_.store(true, std::memory_order_relaxed);
  }
  void end(bool moved) {
    deadline_ = Clock::time_point::max();
    waiting_.store(false, std::memory_order_relaxed);
    if (moved)
      lastProgress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Once a wait was cut short, every later one counts as timed out: the connection is ending.
  bool timedOut() const { return timedOut_; }

  // Both run on the connection's own thread and cancel the socket's pending waits.
  void expireIfDue(Clock::time_point now) {
    if (now >= deadline_) expire();
  }
  void evict() {
    if (waiting_.load(std::memory_order_relaxed)) expire();
  }
  // Read from the acceptor's thread: whether the connection waits on its peer, and since when
  // no byte has moved.
  bool waiting() const { return waiting_.load(std::memory_order_relaxed); }
  Clock::rep lastProgress() const { return lastProgress_.load(std::memory_order_relaxed); }

  // Ends the wait under way, if any, and every later one.
  void expire() {
    timedOut_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timedOut_ = false;
  std::atomic<bool> waiting_{false};
  std::atomic<Clock::rep> lastProgress_{0};
};

}  // namespace vexo::http
