#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

// The timer that removes expired partial resumable uploads everywhere in the share, including
// folders that no later upload visits (where the sweep on each request never looks).
namespace vexo::files {

// How often the share is walked for a given expiry of resumable uploads: once per expiry, and at
// most limits::kResumableSweepInterval apart.
std::chrono::milliseconds expirySweepPeriod(std::chrono::milliseconds expiry);

// Walks `root` every `period` (the first time one period after start()) on the file threads,
// until stop(). The timer lives on `executor`, which must be run by one thread.
class ExpirySweep {
 public:
  ExpirySweep(boost::asio::any_io_executor executor, std::string root,
              std::chrono::milliseconds period);
  ExpirySweep(const ExpirySweep&) = delete;
  ExpirySweep& operator=(const ExpirySweep&) = delete;

  void start();
  // Ends the wait, or the walk under way at its next directory, from any thread; the task then
  // ends on its executor, which must still run.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vexo::files
