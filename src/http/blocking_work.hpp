#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

// Blocking file-system work (listing, deleting trees, placing uploads) runs on a few threads of
// its own, so that the threads serving sockets keep serving other clients meanwhile. The work is
// shared out by client: one client's heap of requests never keeps another's waiting behind it.
namespace vexo::http {

namespace asio = boost::asio;

// An owned pool of a fixed number of threads: the one kind of pool for blocking work (the file
// work here, and the producers and compressing threads of directory downloads). Jobs are posted
// for a client (its address) and each client's jobs start in the order posted; clients with jobs
// waiting take turns, and one client never runs more than `perClient` jobs at once, so that the
// others always find a thread. The destructor lets the queued jobs run and joins the threads.
class BlockingPool {
 public:
  // `perClient` 0: half the threads, at least one.
  explicit BlockingPool(std::size_t threads, std::size_t perClient = 0);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Jobs must not throw: nothing on the pool thread could take the exception.
  void post(std::string_view client, std::move_only_function<void()> job);
  // A job of no client in particular: all such jobs share one queue.
  void post(std::move_only_function<void()> job) { post({}, std::move(job)); }

 private:
  struct Client {
    std::deque<std::move_only_function<void()>> jobs;
    std::size_t running = 0;
    bool inTurn = false;  // in turns_
  };
  using Entry = std::pair<const std::string, Client>;

  void run();

  const std::size_t perClient_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Client> clients_;
  std::deque<Entry*> turns_;  // clients whose next job may start, in turn
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's pool for the handlers' file-system work, started on first use.
BlockingPool& fileWorkPool();

// Bounds what one client may hold across the waits of a request (a listing being written out to
// a client that does not read): past its bound a client's further requests wait, holding no
// thread and no memory of their own, until one of its own slots is free. Other clients are never
// held up by it.
class ClientSlots {
 public:
  explicit ClientSlots(std::size_t perClient) : perClient_(perClient) {}
  ClientSlots(const ClientSlots&) = delete;
  ClientSlots& operator=(const ClientSlots&) = delete;

  // A slot of `client`, held until the last copy of the result is gone; the slots outlive it.
  asio::awaitable<std::shared_ptr<void>> acquire(std::string client);

 private:
  struct Client {
    std::size_t held = 0;
    std::deque<std::move_only_function<void()>> waiting;  // each resumes its coroutine
  };
  bool tryTake(const std::string& client);
  std::shared_ptr<void> slot(std::string client);
  void release(const std::string& client);

  const std::size_t perClient_;
  std::mutex mutex_;
  std::unordered_map<std::string, Client> clients_;
};

// The process's bound on the file work one client holds while its answers are written.
ClientSlots& fileWorkSlots();

// Runs `work()` on `pool` as a job of `client` and resumes the calling coroutine on its own
// executor with the result; an exception thrown by `work` is thrown here. `work` may refer to the
// caller's locals: the caller stays suspended until it has returned.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> runBlocking(std::string client, Work work,
                                                         BlockingPool& pool = fileWorkPool()) {
  using Result = std::invoke_result_t<Work&>;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, value] = co_await asio::async_initiate<decltype(token), void(std::exception_ptr,
                                                                            std::optional<Value>)>(
      [&pool, &client](auto handler, Work job) {
        auto home = asio::get_associated_executor(handler);
        // The caller's context must not run out of work while the job is away.
        auto guard = asio::make_work_guard(home);
        pool.post(client, [job = std::move(job), handler = std::move(handler),
                           guard = std::move(guard)]() mutable {
          std::exception_ptr error;
          std::optional<Value> value;
          try {
            if constexpr (std::is_void_v<Result>) {
              job();
              value.emplace();
            } else {
              value.emplace(job());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto home = guard.get_executor();
          asio::post(home,
                     [handler = std::move(handler), error, value = std::move(value)]() mutable {
                       std::move(handler)(error, std::move(value));
                     });
          guard.reset();
        });
      },
      token, std::move(work));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
}

// The same for work that belongs to no client in particular.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> runBlocking(Work work,
                                                         BlockingPool& pool = fileWorkPool()) {
  return runBlocking(std::string(), std::move(work), pool);
}

}  // namespace vexo::http
