#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// Blocking file-system work (listing, deleting trees, placing uploads) runs on a few threads of
// its own, so that the threads serving sockets keep serving other clients meanwhile.
namespace vexo::http {

namespace asio = boost::asio;

// An owned pool of a fixed number of threads; jobs beyond them wait in its queue. The destructor
// lets running jobs finish and joins the threads.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { pool_.join(); }

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  asio::thread_pool pool_;
};

// The process's pool for the handlers' file-system work, started on first use.
BlockingPool& fileWorkPool();

// Runs `work()` on `pool` and resumes the calling coroutine on its own executor with the result;
// an exception thrown by `work` is thrown here. `work` may refer to the caller's locals: the
// caller stays suspended until it has returned.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> runBlocking(Work work,
                                                         BlockingPool& pool = fileWorkPool()) {
  using Result = std::invoke_result_t<Work&>;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, value] = co_await asio::async_initiate<decltype(token), void(std::exception_ptr,
                                                                            std::optional<Value>)>(
      [&pool](auto handler, Work job) {
        auto home = asio::get_associated_executor(handler);
        // The caller's context must not run out of work while the job is away.
        auto guard = asio::make_work_guard(home);
        asio::post(pool.executor(), [job = std::move(job), handler = std::move(handler),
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

}  // namespace vexo::http
