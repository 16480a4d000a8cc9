#include "files/growing_archive.hpp"

#include <boost/asio/post.hpp>
#include <utility>

#include "core/posix_io.hpp"
#include "files/archive_pools.hpp"

namespace vexo::files {

namespace {

// The temporary archive gives back the disk behind the reader in steps of this size.
constexpr std::uint64_t kPunchStep = 4 << 20;

}  // namespace

bool CompletionQueue::tryPut(bool value) {
  std::lock_guard lock(mutex_);
  if (slot_) return false;
  slot_ = value;
  return true;
}

std::optional<bool> CompletionQueue::tryTake() {
  std::lock_guard lock(mutex_);
  return std::exchange(slot_, std::nullopt);
}

bool GrowingArchive::waitForRoom(int fd, BuildTurn* turn) {
  std::uint64_t took = taken.load();
  if (punchable && took >= punched + kPunchStep) {
    std::uint64_t upTo = took / kPunchStep * kPunchStep;
    if (core::punchHole(fd, punched, upTo - punched))
      punched = upTo;
    else
      punchable = false;  // the file system cannot: the file keeps its blocks until closed
  }
  if (written.load() - took < lead) return !cancel;
  // A client that takes nothing must not keep others' downloads from starting.
  if (turn) turn->give();
  {
    std::unique_lock lock(mutex);
    stalled = true;
    room.wait(lock, [&] { return cancel || written.load() - taken.load() <= lead / 2; });
    stalled = false;
  }
  if (cancel) return false;
  if (turn) turn->take();
  return !cancel;
}

void GrowingArchive::took(std::uint64_t offset) {
  taken = offset;
  if (stalled && written.load() - offset <= lead / 2) {
    std::lock_guard lock(mutex);
    room.notify_all();
  }
}

void GrowingArchive::stop() {
  cancel = true;
  std::lock_guard lock(mutex);
  room.notify_all();
}

void wake(const std::shared_ptr<GrowingArchive>& archive,
          const boost::asio::any_io_executor& executor) {
  boost::asio::post(executor, [archive] {
    ++archive->wakes;
    if (archive->waiter) archive->waiter->cancel();
  });
}

}  // namespace vexo::files
