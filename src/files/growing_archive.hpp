#pragma once
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/limits.hpp"

// An archive that a producer thread writes into a temporary file while the request's coroutine
// sends the same file as it grows: how each side tells the other that it may go on.
namespace vexo::files {

// Room for one value: the producer's word that the archive is complete (true: it could not be
// written whole).
class CompletionQueue {
 public:
  // False when the slot is taken; never waits.
  bool tryPut(bool value);
  // The value, emptying the slot; nullopt when there is none. Never waits.
  std::optional<bool> tryTake();

 private:
  std::mutex mutex_;
  std::optional<bool> slot_;
};

class BuildTurn;

// What the producer and the request's coroutine share besides the archive file.
struct GrowingArchive {
  // The producer waits once this far ahead of the client, until half of it is taken.
  std::uint64_t lead = limits::kArchiveLead;
  CompletionQueue done;  // its value: true when the archive could not be written whole
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> written{0};  // bytes of the archive in the file
  std::atomic<std::uint64_t> taken{0};    // bytes the client has taken

  // The producer waits here while it is too far ahead of the client.
  std::mutex mutex;
  std::condition_variable room;
  std::atomic<bool> stalled{false};
  // Touched by the producer only.
  std::uint64_t punched = 0;
  bool punchable = true;

  // Set by a reader about to wait: the producer's next write then wakes it.
  std::atomic<bool> wanted{false};
  // Touched only on the connection's executor, which runs on one thread.
  std::uint64_t wakes = 0;
  boost::asio::steady_timer* waiter = nullptr;

  // Producer side: gives back the disk under what the client has taken, then waits while the
  // producer is too far ahead, giving its turn to build to another meanwhile. False when nobody
  // reads any more.
  bool waitForRoom(int fd, BuildTurn* turn = nullptr);
  // Reader side: the client took the archive up to `offset`. A waiting producer is woken once
  // half its lead is gone, not for every piece.
  void took(std::uint64_t offset);
  // Nobody reads any more: the producer stops at its next step.
  void stop();
};

// Posted by the producer: the reader may read more.
void wake(const std::shared_ptr<GrowingArchive>& archive,
          const boost::asio::any_io_executor& executor);

// Tells a producer that still works, or waits for its turn, that nobody reads any more.
struct StopOnExit {
  std::shared_ptr<GrowingArchive> archive;
  ~StopOnExit() { archive->stop(); }
};

}  // namespace vexo::files
