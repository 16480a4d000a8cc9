#pragma once
#include <chrono>
#include <cstdint>

// How long and how much a client may make the server wait and hold.
namespace vexo::http {

// Slow but moving transfers are never cut: only bodies and answers that move no byte for
// `progressTimeout` are.
struct ServerLimits {
  std::chrono::milliseconds headTimeout{std::chrono::seconds(30)};  // a whole request head
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};  // between kept-alive requests
  std::chrono::milliseconds progressTimeout{std::chrono::seconds(60)};  // bodies and answers
  // Uploads spilled to disk stop short of leaving less than this free on the file system.
  std::uint64_t diskReserve = 64ull << 20;
};

// The process's limits: set once at start-up, read without locks afterwards.
const ServerLimits& processLimits();
void setProcessLimits(const ServerLimits& limits);

}  // namespace vexo::http
