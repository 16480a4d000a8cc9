#pragma once
// Runs a coroutine to its end on the calling thread, so that a test reads like a plain call.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vexo::testing {

// Runs `task` on `io` until it and all it started are done; gives back its value and rethrows
// what it threw, so that a failure inside shows as the test's own.
template <class T>
T runCoroutine(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  [[maybe_unused]] std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  } else {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      result.emplace(std::move(value));
    });
  }
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The same on a context of its own.
template <class T>
T runCoroutine(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return runCoroutine(io, std::move(task));
}

}  // namespace vexo::testing
