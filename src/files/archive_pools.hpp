#pragma once
#include "files/worker_pool.hpp"

// The threads that build directory archives: a few producers, each packing one directory, and the
// compressing threads they share. The server owns them while it serves.
namespace vexo::files {

class ArchivePools {
 public:
  // Starts the threads and makes these the pools that downloads use. One at a time.
  ArchivePools();
  // Lets the builds still queued or running end (their readers are gone by then: they stop at
  // their next step) and joins the threads.
  ~ArchivePools();
  ArchivePools(const ArchivePools&) = delete;
  ArchivePools& operator=(const ArchivePools&) = delete;

  WorkerPool& producers() { return producers_; }
  WorkerPool& deflaters() { return deflaters_; }

  // The pools of the running server; null while none run.
  static ArchivePools* running();

 private:
  // Producers hand pieces to the compressing threads: they stop first.
  WorkerPool deflaters_;
  WorkerPool producers_;
};

}  // namespace vexo::files
