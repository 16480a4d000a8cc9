#pragma once
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "core/limits.hpp"
#include "http/blocking_work.hpp"

// The threads that build directory archives: producers, each packing one directory, and the
// compressing threads they share. The server owns them while it serves.
namespace vexo::files {

// Turns to build: a producer works only while it holds one, and gives it back while it waits for
// its client to take what it has written.
class BuildTurns {
 public:
  explicit BuildTurns(std::size_t turns) : free_(turns) {}
  // Waits for a free turn.
  void take();
  void give();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;
};

// A turn held by one producer; given back on every way out.
class BuildTurn {
 public:
  explicit BuildTurn(BuildTurns& turns) : turns_(turns) { turns_.take(); }
  ~BuildTurn() {
    if (held_) turns_.give();
  }
  BuildTurn(const BuildTurn&) = delete;
  BuildTurn& operator=(const BuildTurn&) = delete;
  void give() {
    if (held_) turns_.give();
    held_ = false;
  }
  void take() {
    if (!held_) turns_.take();
    held_ = true;
  }

 private:
  BuildTurns& turns_;
  bool held_ = true;
};

struct ArchivePoolSizes {
  std::size_t building = limits::kArchivesBuilding;
  std::size_t producers = limits::kArchiveProducers;
  std::size_t perClient = limits::kArchiveProducersPerClient;
  // Compressing threads; 0: one per core.
  std::size_t deflaters = 0;
};

class ArchivePools {
 public:
  // Starts the threads and makes these the pools that downloads use. One at a time.
  explicit ArchivePools(ArchivePoolSizes sizes = {});
  // Lets the builds still queued or running end (their readers are gone by then: they stop at
  // their next step) and joins the threads.
  ~ArchivePools();
  ArchivePools(const ArchivePools&) = delete;
  ArchivePools& operator=(const ArchivePools&) = delete;

  // Producers are posted for their client (its address): clients take turns.
  http::BlockingPool& producers() { return producers_; }
  BuildTurns& turns() { return turns_; }
  http::BlockingPool& deflaters() { return deflaters_; }

  // The pools of the running server; null while none run.
  static ArchivePools* running();

 private:
  // Producers hand pieces to the compressing threads: they stop first. Their work belongs to no
  // client: every thread takes the next piece.
  http::BlockingPool deflaters_;
  BuildTurns turns_;
  http::BlockingPool producers_;
};

}  // namespace vexo::files
