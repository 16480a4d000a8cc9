// The listener: descriptors budgeted between connections and the files their requests open,
// one accept loop per worker, the time-out sweep, and eviction when descriptors run short.
#include "http/server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <limits>

#include "http/connection.hpp"
#include "http/error_summary.hpp"
#include "http/open_file_cache.hpp"
#include "http/server_state.hpp"

namespace vexo::http {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Accepting fails for lack of descriptors while every connection is busy; wait for some to end.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// When descriptors run out, how long to wait for an evicted connection to end.
constexpr auto kEvictionWait = std::chrono::milliseconds(500);
constexpr auto kEvictionPoll = std::chrono::milliseconds(5);
// While stopping, how often to look whether the last connection has ended.
constexpr auto kStopPoll = std::chrono::milliseconds(10);

bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

// How the descriptors the process may open are shared out.
struct DescriptorBudget {
  long connections = std::numeric_limits<long>::max();  // open at once
  std::size_t cachedFilesPerThread = OpenFileCache::kEntries;
};

// The descriptor limit, less those already in use, less a reserve for the files, directories and
// temporary files that requests open, goes to connections. A quarter of the reserve may be held
// open by the threads' file caches.
DescriptorBudget descriptorBudget(std::size_t threads) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  long inUse = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++inUse;
  long total = static_cast<long>(limit.rlim_cur);
  long reserve = std::max(16L, total / 16);
  return {std::max(1L, total - inUse - reserve),
          static_cast<std::size_t>(reserve / 4) / std::max<std::size_t>(threads, 1)};
}

// Closes connections whose wait on the peer has passed its deadline, on the worker's own thread.
asio::awaitable<void> sweep(std::shared_ptr<const HttpServer::State> state, WorkerSlot& worker) {
  const auto& limits = state->limits;
  auto shortest = std::min({limits.headTimeout, limits.idleTimeout, limits.progressTimeout});
  auto period = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(10),
                                                      std::chrono::seconds(1));
  asio::steady_timer timer(*worker.context);
  worker.sweepTimer = &timer;
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec || worker.stopping) break;
    auto now = Clock::now();
    std::lock_guard lock(worker.mutex);
    for (Connection* connection : worker.connections) connection->peer().expireIfDue(now);
  }
  worker.sweepTimer = nullptr;
}

// Closes the connection that has waited longest for its peer without a byte moving; false when
// every connection is busy.
bool evictLongestWaiting(const HttpServer::State& state) {
  std::shared_ptr<Connection> victim;
  Clock::rep oldest = std::numeric_limits<Clock::rep>::max();
  for (const auto& worker : state.workers) {
    std::lock_guard lock(worker->mutex);
    for (Connection* connection : worker->connections) {
      if (!connection->peer().waiting() || connection->peer().lastProgress() >= oldest) continue;
      if (auto held = connection->weak_from_this().lock()) {
        victim = std::move(held);
        oldest = victim->peer().lastProgress();
      }
    }
  }
  if (!victim) return false;
  auto executor = victim->executor();
  asio::post(executor, [victim] { victim->peer().evict(); });
  return true;
}

}  // namespace

std::expected<tcp::acceptor, error_code> listenTcp4(asio::io_context& io, std::uint64_t port) {
  if (port > 65535) return std::unexpected(error_code(asio::error::invalid_argument));
  tcp::acceptor acceptor(io);
  error_code ec;
  tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

HttpServer::HttpServer(std::vector<asio::io_context*> workers, Handler handler, ServerLimits limits)
    : state_(std::make_shared<State>()) {
  for (auto* context : workers) {
    state_->workers.push_back(std::make_unique<WorkerSlot>());
    state_->workers.back()->context = context;
  }
  state_->handler = std::move(handler);
  state_->limits = limits;
}

HttpServer::~HttpServer() = default;

namespace {

// Accepts connections onto `worker` and serves them there, while descriptors last.
asio::awaitable<error_code> acceptLoop(std::shared_ptr<const HttpServer::State> state,
                                       tcp::acceptor acceptor, WorkerSlot& worker,
                                       long maxConnections,
                                       std::shared_ptr<std::atomic<long>> active) {
  asio::steady_timer backoff(acceptor.get_executor());
  worker.acceptor = &acceptor;
  struct Leave {
    WorkerSlot& worker;
    ~Leave() { worker.acceptor = nullptr; }
  } leave{worker};
  for (;;) {
    if (worker.stopping) co_return error_code{};
    if (active->load() >= maxConnections) {
      // A connection is worth nothing if its requests cannot open a file: while the descriptors
      // left would not cover one more, a client that knocks makes room by closing the
      // connection that has waited longest for its peer. When all are busy, it waits in the
      // kernel's queue until one ends.
      auto [waitError] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
      if (worker.stopping) co_return error_code{};
      if (waitError && !transientAcceptError(waitError)) co_return waitError;
      if (active->load() < maxConnections) continue;
      bool evicted = evictLongestWaiting(*state);
      auto until = Clock::now() + (evicted ? kEvictionWait : kAcceptBackoff);
      while (active->load() >= maxConnections && Clock::now() < until) {
        backoff.expires_after(evicted ? kEvictionPoll : kAcceptBackoff);
        co_await backoff.async_wait(kAwait);
      }
      continue;
    }
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (worker.stopping) co_return error_code{};
    if (ec) {
      if (!transientAcceptError(ec)) co_return ec;
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kAwait);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), state, worker);
    active->fetch_add(1);
    asio::co_spawn(
        *worker.context,
        [connection, active]() -> asio::awaitable<void> {
          struct Leave {
            std::atomic<long>& count;
            ~Leave() { count.fetch_sub(1); }
          } leave{*active};
          co_await connection->run();
        },
        [](std::exception_ptr error) {
          if (!error) return;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            noteConnectionError(e.what());
          }
        });
  }
}

}  // namespace

asio::awaitable<error_code> HttpServer::serve(tcp::acceptor acceptor) {
  std::shared_ptr<const State> state = state_;
  for (const auto& worker : state->workers)
    asio::co_spawn(*worker->context, sweep(state, *worker), [](std::exception_ptr error) {
      if (error) noteConnectionError("the time-out sweep stopped");
    });

  const DescriptorBudget budget = descriptorBudget(state->workers.size());
  OpenFileCache::setCapacity(budget.cachedFilesPerThread);
  const long maxConnections = budget.connections;
  auto active = state->active;
  // Every worker accepts on its own descriptor of the listener, so that a connection is served by
  // the thread that accepted it, with no hand-over; the kernel wakes whichever thread is free.
  for (std::size_t i = 1; i < state->workers.size(); ++i) {
    WorkerSlot& worker = *state->workers[i];
    int fd = ::dup(acceptor.native_handle());
    error_code ec;
    tcp::acceptor own(*worker.context);
    if (fd >= 0) own.assign(tcp::v4(), fd, ec);
    if (fd < 0 || ec) {
      if (fd >= 0) ::close(fd);
      continue;  // the other workers accept for it
    }
    asio::co_spawn(*worker.context,
                   acceptLoop(state, std::move(own), worker, maxConnections, active),
                   [](std::exception_ptr, error_code ec) {
                     if (ec) noteConnectionError("accepting stopped: " + ec.message());
                   });
  }
  co_return co_await acceptLoop(state, std::move(acceptor), *state->workers.front(), maxConnections,
                                active);
}

asio::awaitable<void> HttpServer::shutdown(Clock::duration grace) {
  std::shared_ptr<const State> state = state_;
  // Each worker's listener, sweep and connections are touched on its own thread.
  auto onEachWorker = [&state](void (*act)(WorkerSlot&)) {
    for (const auto& worker : state->workers)
      asio::post(*worker->context, [state, slot = worker.get(), act] { act(*slot); });
  };
  onEachWorker([](WorkerSlot& worker) {
    worker.stopping = true;
    error_code ignored;
    if (worker.acceptor) worker.acceptor->close(ignored);
    if (worker.sweepTimer) worker.sweepTimer->cancel();
    std::lock_guard lock(worker.mutex);
    for (Connection* connection : worker.connections) connection->stopIfIdle();
  });
  const auto until = Clock::now() + grace;
  bool cut = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (state->active->load() > 0) {
    if (!cut && Clock::now() >= until) {
      cut = true;
      onEachWorker([](WorkerSlot& worker) {
        std::lock_guard lock(worker.mutex);
        for (Connection* connection : worker.connections) connection->cutOff();
      });
    }
    timer.expires_after(kStopPoll);
    co_await timer.async_wait(kAwait);
  }
}

}  // namespace vexo::http
