#include "http/blocking_work.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "run_coroutine.hpp"

namespace vexo::http {
namespace {

TEST(BlockingWorkTest, RunsOnThePoolAndResumesOnTheCallersThread) {
  BlockingPool pool(2);
  const auto caller = std::this_thread::get_id();
  testing::runCoroutine([&]() -> asio::awaitable<void> {
    std::thread::id worker;
    std::string local = "kept";
    // The work may use the caller's locals: the caller waits for it.
    auto size = co_await runBlocking(
        [&] {
          worker = std::this_thread::get_id();
          return local.size();
        },
        pool);
    EXPECT_EQ(size, 4u);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);

    int touched = 0;
    co_await runBlocking([&] { touched = 1; }, pool);
    EXPECT_EQ(touched, 1);
    EXPECT_EQ(std::this_thread::get_id(), caller);

    bool thrown = false;
    try {
      co_await runBlocking([]() -> int { throw std::runtime_error("disk said no"); }, pool);
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "disk said no";
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(std::this_thread::get_id(), caller);
  }());
}

// A long job on the pool leaves the caller's thread free for other coroutines meanwhile.
TEST(BlockingWorkTest, OtherCoroutinesRunWhileWorkIsAway) {
  BlockingPool pool(1);
  asio::io_context io;
  std::atomic<bool> release{false};
  bool otherRan = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await runBlocking(
            [&] {
              while (!release) std::this_thread::yield();
            },
            pool);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        otherRan = true;
        release = true;
        co_return;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(otherRan);
}

}  // namespace
}  // namespace vexo::http
