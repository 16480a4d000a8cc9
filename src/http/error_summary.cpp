/*
 * Counts connection errors in one process-wide object under a mutex and writes a line to stderr
 * when the report period allows it.
 */
#include "http/error_summary.hpp"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>

#include "core/limits.hpp"

namespace vexo::http {

namespace {

using Clock = std::chrono::steady_clock;

class ErrorSummary {
 public:
  void note(std::string_view what) {
    std::lock_guard lock(mutex_);
    ++count_;
    auto now = Clock::now();
    // The first error prints at once. Five more within the period are only counted, and the next
    // one after it reports 6; no timer prints them sooner.
    if (reported_ && now - last_ < limits::kErrorReportPeriod) return;
    std::cerr << "vexo: " << count_ << (count_ == 1 ? " connection" : " connections")
              << " ended by an error since the last report; the latest: " << what << "\n";
    reported_ = true;
    last_ = now;
    count_ = 0;
  }

 private:
  std::mutex mutex_;
  Clock::time_point last_{};
  bool reported_ = false;
  std::uint64_t count_ = 0;
};

}  // namespace

void noteConnectionError(std::string_view what) {
  static ErrorSummary summary;
  summary.note(what);
}

}  // namespace vexo::http
