#include "http/blocking_work.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// Jobs that stay until the test lets them go.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    open_.wait(lock, [this] { return isOpen_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      isOpen_ = true;
    }
    open_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool isOpen_ = false;
};

// A client whose jobs hold their threads (a listing of a huge folder on a slow disk) leaves a
// thread for everybody else, and its further jobs wait behind theirs.
TEST(BlockingWorkTest, OneClientNeverTakesEveryThread) {
  Gate gate;
  std::atomic<int> started{0};
  std::promise<void> otherDone;
  {
    BlockingPool pool(2);
    for (int i = 0; i < 3; ++i)
      pool.post("10.0.0.1", [&] {
        ++started;
        gate.wait();
      });
    pool.post("10.0.0.2", [&] { otherDone.set_value(); });
    EXPECT_EQ(otherDone.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the other client's job did not run";
    EXPECT_EQ(started, 1);
    gate.open();
  }
  EXPECT_EQ(started, 3) << "queued jobs run before the pool goes";
}

// Jobs posted at once by one client start side by side, up to its share of the threads.
TEST(BlockingWorkTest, AClientRunsUpToItsShareAtOnce) {
  Gate gate;
  std::atomic<int> started{0};
  {
    BlockingPool pool(3, 2);
    // Every thread is asleep when the jobs come, so none finds them but by being woken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 3; ++i)
      pool.post("10.0.0.1", [&] {
        ++started;
        gate.wait();
      });
    for (int i = 0; i < 2000 && started < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(started, 2);
    gate.open();
  }
  EXPECT_EQ(started, 3);
}

TEST(BlockingWorkTest, ClientsWithJobsWaitingTakeTurns) {
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> order;
  {
    BlockingPool pool(1);
    pool.post("gate", [&] { gate.wait(); });
    auto job = [&](std::string name) {
      return [&, name] {
        std::lock_guard lock(mutex);
        order.push_back(name);
      };
    };
    for (int i = 0; i < 3; ++i) pool.post("a", job("a" + std::to_string(i)));
    pool.post("b", job("b0"));
    pool.post("a", job("a3"));
    pool.post("b", job("b1"));
    gate.open();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "a3"}));
}

// Past its slots a client's requests wait their turn, holding no thread; others pass.
TEST(BlockingWorkTest, ClientSlotsBoundEachClientAlone) {
  ClientSlots slots(2);
  asio::io_context io;
  std::vector<std::shared_ptr<void>> held(4);
  std::vector<std::string> got;
  auto take = [&](std::string client, int index) {
    asio::co_spawn(
        io,
        [&, client, index]() -> asio::awaitable<void> {
          held[index] = co_await slots.acquire(client);
          got.push_back(client + std::to_string(index));
        },
        asio::detached);
  };
  take("a", 0);
  take("a", 1);
  take("a", 2);
  take("b", 3);
  // Polled, not run: the waiting request keeps the context from running out of work.
  io.poll();
  EXPECT_EQ(got, (std::vector<std::string>{"a0", "a1", "b3"}));
  held[0].reset();  // the first of a's slots goes to its next request
  io.restart();
  io.poll();
  EXPECT_EQ(got.back(), "a2");
  held.clear();
}

}  // namespace
}  // namespace vexo::http
