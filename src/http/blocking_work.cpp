#include "http/blocking_work.hpp"

#include <algorithm>

#include "core/limits.hpp"

namespace vexo::http {

BlockingPool::BlockingPool(std::size_t threads, std::size_t perClient)
    : perClient_(perClient > 0 ? perClient : std::max<std::size_t>(1, threads / 2)) {
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
    throw;
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::post(std::string_view client, std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    auto& entry = *clients_.try_emplace(std::string(client)).first;
    Client& queue = entry.second;
    queue.jobs.push_back(std::move(job));
    if (queue.inTurn || queue.running >= perClient_) return;
    queue.inTurn = true;
    turns_.push_back(&entry);
  }
  wake_.notify_one();
}

void BlockingPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Jobs held back behind a client's running ones get their turn when those end, so a thread
    // may leave only once nothing can start any more.
    wake_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
    if (turns_.empty()) return;
    Entry* entry = turns_.front();
    turns_.pop_front();
    Client& queue = entry->second;
    auto job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    ++queue.running;
    // Back of the line: every other client with work waiting starts a job first.
    queue.inTurn = !queue.jobs.empty() && queue.running < perClient_;
    if (queue.inTurn) turns_.push_back(entry);
    // Work left behind is for another thread: posts of a client already in line woke none.
    if (!turns_.empty()) wake_.notify_one();
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the next one starts
    lock.lock();
    --queue.running;
    if (!queue.jobs.empty() && !queue.inTurn) {
      queue.inTurn = true;
      turns_.push_back(entry);
    } else if (queue.jobs.empty() && queue.running == 0) {
      clients_.erase(entry->first);
    }
  }
}

BlockingPool& fileWorkPool() {
  static BlockingPool pool(limits::kFileWorkThreads, limits::kFileWorkPerClient);
  return pool;
}

bool ClientSlots::tryTake(const std::string& client) {
  Client& entry = clients_[client];
  if (entry.held >= perClient_ || !entry.waiting.empty()) return false;
  ++entry.held;
  return true;
}

std::shared_ptr<void> ClientSlots::slot(std::string client) {
  // The deleter gives the slot back; what it points to does not matter.
  return std::shared_ptr<void>(
      this, [client = std::move(client)](ClientSlots* slots) { slots->release(client); });
}

void ClientSlots::release(const std::string& client) {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mutex_);
    auto found = clients_.find(client);
    if (found == clients_.end()) return;
    Client& entry = found->second;
    if (!entry.waiting.empty()) {
      // Handed straight to the next request of the same client: the count stays.
      next = std::move(entry.waiting.front());
      entry.waiting.pop_front();
    } else if (--entry.held == 0) {
      clients_.erase(found);
    }
  }
  if (next) next();
}

asio::awaitable<std::shared_ptr<void>> ClientSlots::acquire(std::string client) {
  {
    std::lock_guard lock(mutex_);
    if (tryTake(client)) co_return slot(std::move(client));
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &client](auto handler) {
        std::lock_guard lock(mutex_);
        if (tryTake(client)) {
          auto home = asio::get_associated_executor(handler);
          asio::post(home, std::move(handler));
          return;
        }
        // The waiting coroutine's context must not run out of work meanwhile.
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        clients_[client].waiting.push_back(
            [handler = std::move(handler), guard = std::move(guard)]() mutable {
              auto home = guard.get_executor();
              asio::post(home, std::move(handler));
              guard.reset();
            });
      },
      asio::use_awaitable);
  co_return slot(std::move(client));
}

ClientSlots& fileWorkSlots() {
  static ClientSlots slots(limits::kHeldPerClient);
  return slots;
}

}  // namespace vexo::http
