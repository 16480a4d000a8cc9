// The listener: descriptors budgeted between connections and the files their requests open,
// one accept loop per worker, the time-out sweep, and eviction when descriptors run short.
#include "http/server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <vector>

#include "http/connection.hpp"
#include "http/error_summary.hpp"
#include "http/listener.hpp"
#include "http/open_file_cache.hpp"
#include "http/server_state.hpp"

namespace vexo::http {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Accepting fails for lack of descriptors, or the connections reclaimed to admit a client have not
// ended yet: wait for some to end (a connection that ends cuts the wait short).
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// While every connection is busy, how soon to look again for one to reclaim; doubled up to
// kAcceptBackoff while none is found.
constexpr auto kFirstBusyPoll = std::chrono::milliseconds(2);
// A connection that has just been accepted, or whose peer has just sent a byte, may have a read
// completed and not yet handled (its request, say): it is not reclaimed until this much later.
constexpr auto kReclaimAfter = std::chrono::milliseconds(20);
// While stopping, how often to look whether the last connection has ended.
constexpr auto kStopPoll = std::chrono::milliseconds(10);

bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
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
    if (&worker == state->workers.front().get()) returnFormMemoryAfterBursts();
    std::lock_guard lock(worker.mutex);
    for (Connection* connection : worker.connections) connection->peer().expireIfDue(now);
  }
  worker.sweepTimer = nullptr;
}

// When the connection table fills past `high`, the connections that have waited longest for their
// peer without a byte moving are closed in one batch, down to `low`: one reclaim per batch of new
// clients, not one per client, keeps accepting at full speed, and a new client finds room.
struct Watermarks {
  long high;
  long low;
};
Watermarks watermarks(long maxConnections) {
  long batch = std::max(1L, maxConnections / 16);
  long high = std::max(1L, maxConnections - batch);
  return {high, std::max(0L, high - batch)};
}

// Closes up to `count` of the connections waiting on their peer, those without progress for the
// longest first; returns how many were chosen.
long reclaim(const std::shared_ptr<const HttpServer::State>& state, long count) {
  struct Candidate {
    Clock::rep lastProgress;
    std::shared_ptr<Connection> connection;
  };
  std::vector<Candidate> candidates;
  const Clock::rep recent = (Clock::now() - kReclaimAfter).time_since_epoch().count();
  for (const auto& worker : state->workers) {
    std::lock_guard lock(worker->mutex);
    for (Connection* connection : worker->connections) {
      const auto& peer = connection->peer();
      if (!peer.waiting() || peer.claimedForEviction() || peer.lastProgress() > recent) continue;
      if (auto held = connection->weak_from_this().lock())
        candidates.push_back({peer.lastProgress(), std::move(held)});
    }
  }
  auto chosen =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(0L, count)), candidates.size());
  auto byAge = [](const Candidate& a, const Candidate& b) {
    return a.lastProgress < b.lastProgress;
  };
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(chosen),
                   candidates.end(), byAge);
  long claimed = 0;
  for (std::size_t i = 0; i < chosen; ++i) {
    auto victim = std::move(candidates[i].connection);
    if (!victim->peer().claimForEviction()) continue;
    state->evicting.fetch_add(1);
    ++claimed;
    auto executor = victim->executor();
    asio::post(executor, [victim, state] {
      // One that has moved on since it was chosen stays.
      if (!victim->peer().evict() && victim->peer().releaseClaim()) state->evicting.fetch_sub(1);
    });
  }
  return claimed;
}

// A connection has ended: wakes the accept loops that wait for room.
void connectionEnded(const std::shared_ptr<const HttpServer::State>& state,
                     Connection& connection) {
  state->active->fetch_sub(1);
  if (connection.peer().releaseClaim()) state->evicting.fetch_sub(1);
  if (state->roomWaiters.load() == 0) return;
  for (const auto& worker : state->workers)
    asio::post(*worker->context, [state, slot = worker.get()] {
      if (slot->roomTimer) slot->roomTimer->cancel();
    });
}

}  // namespace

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

// Accepts connections onto `worker` and serves them there, while descriptors last. With
// `shareOut`, where the platform gives one listening socket for all workers, each accepted
// connection goes to the next worker in turn instead, which serves it from then on.
asio::awaitable<error_code> acceptLoop(std::shared_ptr<const HttpServer::State> state,
                                       tcp::acceptor acceptor, WorkerSlot& worker,
                                       long maxConnections, bool shareOut) {
  asio::steady_timer backoff(acceptor.get_executor());
  worker.acceptor = &acceptor;
  struct Leave {
    WorkerSlot& worker;
    ~Leave() { worker.acceptor = nullptr; }
  } leave{worker};
  const Watermarks marks = watermarks(maxConnections);
  auto& active = *state->active;
  // A connection is worth nothing if its requests cannot open a file: the table is kept below what
  // the descriptors left would cover by reclaiming idle and stalled connections early, once a new
  // client has come and the table has passed its high watermark.
  auto reclaimPastHigh = [&] {
    long open = active.load() - state->evicting.load();
    return open >= marks.high ? reclaim(state, open - marks.low) : 0L;
  };
  auto busyPoll = kFirstBusyPoll;
  std::size_t nextWorker = 0;
  for (;;) {
    if (worker.stopping) co_return error_code{};
    if (active.load() >= maxConnections) {
      // Full: the next client that knocks makes room. It waits in the kernel's queue until one of
      // the connections reclaimed for it has ended; while every connection is busy, until one
      // ends or can be reclaimed.
      auto [waitError] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
      if (worker.stopping) co_return error_code{};
      if (waitError && !transientAcceptError(waitError)) co_return waitError;
      if (active.load() < maxConnections) continue;
      bool reclaimed = reclaimPastHigh() > 0 || state->evicting.load() > 0;
      state->roomWaiters.fetch_add(1);
      if (active.load() >= maxConnections) {
        worker.roomTimer = &backoff;
        backoff.expires_after(reclaimed ? kAcceptBackoff : busyPoll);
        co_await backoff.async_wait(kAwait);
        worker.roomTimer = nullptr;
      }
      state->roomWaiters.fetch_sub(1);
      if (!reclaimed) busyPoll = std::min<std::chrono::milliseconds>(busyPoll * 2, kAcceptBackoff);
      continue;
    }
    WorkerSlot& server =
        shareOut ? *state->workers[nextWorker % state->workers.size()] : worker;
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor.async_accept(*server.context, peer, kAwait);
    if (worker.stopping) co_return error_code{};
    if (ec) {
      if (!transientAcceptError(ec)) co_return ec;
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kAwait);
      continue;
    }
    busyPoll = kFirstBusyPoll;
    ++nextWorker;
    auto connection = std::make_shared<Connection>(std::move(socket), peer, state, server);
    active.fetch_add(1);
    reclaimPastHigh();
    asio::co_spawn(
        *server.context,
        [connection, state]() -> asio::awaitable<void> {
          struct Leave {
            std::shared_ptr<const HttpServer::State> state;
            Connection& connection;
            ~Leave() { connectionEnded(state, connection); }
          } leave{state, *connection};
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

asio::awaitable<error_code> HttpServer::serve(std::vector<tcp::acceptor> acceptors) {
  std::shared_ptr<const State> state = state_;
  for (const auto& worker : state->workers)
    asio::co_spawn(*worker->context, sweep(state, *worker), [](std::exception_ptr error) {
      if (error) noteConnectionError("the time-out sweep stopped");
    });

  const DescriptorBudget budget = descriptorBudget(state->workers.size());
  OpenFileCache::setCapacity(budget.cachedFilesPerThread);
  const long maxConnections = budget.connections;
  // Every worker accepts on its own socket of the listener, so that a connection is served by the
  // thread that accepted it, with no hand-over, and a new connection wakes that thread alone.
  // Where the listener is one socket (Windows), the first worker accepts for all.
  const std::size_t accepting = std::min(acceptors.size(), state->workers.size());
  for (std::size_t i = 1; i < accepting; ++i) {
    WorkerSlot& worker = *state->workers[i];
    asio::co_spawn(*worker.context,
                   acceptLoop(state, std::move(acceptors[i]), worker, maxConnections, false),
                   [](std::exception_ptr, error_code ec) {
                     if (ec) noteConnectionError("accepting stopped: " + ec.message());
                   });
  }
  const bool shareOut = acceptors.size() == 1 && state->workers.size() > 1;
  co_return co_await acceptLoop(state, std::move(acceptors.front()), *state->workers.front(),
                                maxConnections, shareOut);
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
