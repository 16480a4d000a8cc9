#pragma once
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>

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
  // A wait for room in the socket's send buffer. A buffer of some megabytes that a slow reader
  // drains takes longer to make room than any time-out, so the peer counts as moving whenever the
  // bytes it has not yet taken go down; only `idle` without that ends the wait.
  void beginWrite(std::chrono::milliseconds idle) {
    begin(Clock::now() + idle);
    writeIdle_ = idle;
    untaken_ = untakenBytes();
  }
  void end(bool moved) {
    deadline_ = Clock::time_point::max();
    writeIdle_ = {};
    waiting_.store(false, std::memory_order_relaxed);
    if (moved) noteProgress(Clock::now());
  }
  // Once a wait was cut short, every later one counts as timed out: the connection is ending.
  bool timedOut() const { return timedOut_; }

  // Both run on the connection's own thread and cancel the socket's pending waits.
  void expireIfDue(Clock::time_point now) {
    if (writeIdle_.count() > 0) {
      std::int64_t untaken = untakenBytes();
      if (untaken >= 0 && untaken < untaken_) {
        untaken_ = untaken;
        deadline_ = now + writeIdle_;
        noteProgress(now);
      }
    }
    if (now >= deadline_) expire();
  }
  // A connection is chosen for eviction once: false when it already was.
  bool claimForEviction() { return !evicting_.exchange(true, std::memory_order_relaxed); }
  bool claimedForEviction() const { return evicting_.load(std::memory_order_relaxed); }
  // Drops the choice; true for the one caller that found it made.
  bool releaseClaim() { return evicting_.exchange(false, std::memory_order_relaxed); }
  // Ends the wait if the connection still waits on its peer; false when it has moved on.
  bool evict() {
    if (!waiting_.load(std::memory_order_relaxed)) return false;
    expire();
    return true;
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
  void noteProgress(Clock::time_point now) {
    lastProgress_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Bytes written to the socket that the peer has not acknowledged yet; -1 when unknown.
  std::int64_t untakenBytes() const;

  boost::asio::ip::tcp::socket& socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds writeIdle_{};  // set while waiting for room to write
  std::int64_t untaken_ = -1;
  bool timedOut_ = false;
  std::atomic<bool> waiting_{false};
  std::atomic<bool> evicting_{false};
  std::atomic<Clock::rep> lastProgress_{0};
};

}  // namespace vexo::http
