#include "files/expiry_sweep.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>

#include "core/limits.hpp"
#include "files/stale_uploads.hpp"
#include "http/blocking_work.hpp"

namespace vexo::files {

namespace asio = boost::asio;

// A short expiry (tests set one of seconds) is swept as often, but never in a busy loop.
constexpr std::chrono::milliseconds kShortestPeriod{500};

std::chrono::milliseconds expirySweepPeriod(std::chrono::milliseconds expiry) {
  return std::clamp<std::chrono::milliseconds>(expiry, kShortestPeriod,
                                               limits::kResumableSweepInterval);
}

// Lives in the task's coroutine and in stop()'s hand-over, whichever ends last.
struct ExpirySweep::State {
  State(const asio::any_io_executor& executor, std::string root, std::chrono::milliseconds period)
      : timer(executor), root(std::move(root)), period(period) {}
  asio::steady_timer timer;
  const std::string root;
  const std::chrono::milliseconds period;
  std::atomic<bool> stopped{false};
};

ExpirySweep::ExpirySweep(asio::any_io_executor executor, std::string root,
                         std::chrono::milliseconds period)
    : state_(std::make_shared<State>(executor, std::move(root), period)) {}

void ExpirySweep::start() {
  auto run = [](std::shared_ptr<State> state) -> asio::awaitable<void> {
    constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
    while (!state->stopped) {
      state->timer.expires_after(state->period);
      co_await state->timer.async_wait(kAwait);
      if (state->stopped) co_return;
      // One walk at a time, on the file threads like the requests' own work.
      co_await http::runBlocking(
          [&] { removeExpiredResumablesBelow(state->root, state->stopped); });
    }
  };
  asio::co_spawn(state_->timer.get_executor(), run(state_), [](std::exception_ptr error) {
    if (error) std::fputs("vexo: the sweep of expired uploads stopped\n", stderr);
  });
}

void ExpirySweep::stop() {
  state_->stopped = true;
  asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
}

}  // namespace vexo::files
