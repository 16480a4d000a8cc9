#include "files/tree_zipper.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "core/posix_io.hpp"
#include "core/unique_fd.hpp"
#include "files/deflate_chunk.hpp"
#include "files/tree_walk.hpp"
#include "http/blocking_work.hpp"

namespace vexo::files {

namespace {

using Result = std::expected<void, std::error_code>;

constexpr std::size_t kCopyChunk = 64 * 1024;
// Entries queued behind a piece that is still being compressed, at most: a tree of many empty
// files or directories must not pile up in memory.
constexpr std::size_t kMaxQueued = 4096;
// Small pieces are handed to the pool together until they hold this much data.
constexpr std::size_t kBatchBytes = 64 * 1024;
// Longest link target the system keeps (PATH_MAX).
constexpr std::size_t kMaxLinkTarget = 4096;

using core::lastError;

std::error_code cancelledError() {
  return std::make_error_code(std::errc::operation_canceled);
}

// The ways entries become archive bytes. Calls for one entry: start, then file or data, then end.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result start(const ZipEntry& entry) = 0;
  // The entry's content: a file read to its end (a read failure ends it early); `sizeHint` is
  // its size when it was examined.
  virtual Result file(int fd, std::uint64_t sizeHint) = 0;
  virtual Result data(std::string_view bytes) = 0;
  // Ends the entry and makes it readable.
  virtual Result end() = 0;
  // Writes out whatever is still queued.
  virtual Result finish() = 0;
};

class Packer {
 public:
  explicit Packer(const ZipHooks& hooks) : hooks_(hooks) {}
  bool cancelled() const { return hooks_.cancel && hooks_.cancel->load(std::memory_order_relaxed); }
  Result room() const {
    if (hooks_.waitForRoom && !hooks_.waitForRoom()) return std::unexpected(cancelledError());
    if (cancelled()) return std::unexpected(cancelledError());
    return {};
  }

 protected:
  const ZipHooks& hooks_;
};

// One Deflate stream per entry, compressed on this thread as the file is read.
class SerialSink final : public Sink, Packer {
 public:
  SerialSink(ZipWriter& writer, const ZipHooks& hooks)
      : Packer(hooks), writer_(writer), chunk_(kCopyChunk) {}

  Result start(const ZipEntry& entry) override {
    if (auto ok = room(); !ok) return ok;
    return writer_.startEntry(entry);
  }
  Result file(int fd, std::uint64_t) override {
    for (;;) {
      if (auto ok = room(); !ok) return ok;
      auto n = core::readSome(fd, {chunk_.data(), chunk_.size()});
      if (!n || *n == 0) return {};
      if (auto ok = writer_.write({chunk_.data(), *n}); !ok) return ok;
    }
  }
  Result data(std::string_view bytes) override {
    if (auto ok = room(); !ok) return ok;
    return writer_.write(bytes);
  }
  Result end() override {
    if (auto ok = writer_.endEntry(); !ok) return ok;
    return writer_.flush();
  }
  Result finish() override { return {}; }

 private:
  ZipWriter& writer_;
  std::vector<char> chunk_;
};

// Files are cut into pieces that the pool compresses side by side, each primed with the 32 KiB
// before it; the pieces, headers and descriptors still reach the archive in walk order. A fixed
// number of pieces is in flight whatever the tree, so memory stays flat. Small pieces go to the
// pool a few at a time, so that handing them over costs less than compressing them.
class ChunkPipeline final : public Sink, Packer {
 public:
  ChunkPipeline(ZipWriter& writer, http::BlockingPool& pool, const ZipHooks& hooks,
                const ZipOptions& options)
      : Packer(hooks),
        writer_(writer),
        pool_(pool),
        chunkSize_(options.chunkSize),
        maxSlots_(std::max<std::size_t>(2, options.chunksInFlight)) {}

  // Pieces still on the pool refer to this pipeline; those never handed over are not needed.
  ~ChunkPipeline() override {
    std::unique_lock lock(mutex_);
    for (Slot* slot : batch_) {
      slot->ready = true;
      --inPool_;
    }
    done_.wait(lock, [this] { return inPool_ == 0; });
  }

  Result start(const ZipEntry& entry) override {
    items_.push_back({Kind::Start, entry, nullptr});
    return pump(items_.size() > kMaxQueued);
  }

  Result file(int fd, std::uint64_t sizeHint) override {
    auto piece = acquire();
    if (!piece) return std::unexpected(piece.error());
    Slot* slot = *piece;
    // Room for one byte more than the file had: reading it whole then also finds its end.
    slot->chunk.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_, sizeHint + 1)));
    for (;;) {
      auto [size, atEnd] = fill(fd, slot->chunk);
      if (cancelled()) {
        release(slot);
        return std::unexpected(cancelledError());
      }
      if (size == 0) {
        // Nothing after the last full piece: the writer ends the stream with an empty block.
        release(slot);
        return {};
      }
      if (atEnd) {
        slot->chunk.setData(size, true);
        return submit(slot);
      }
      slot->chunk.setData(size, false);
      // The next piece is primed from this one before this one can be written and reused.
      auto next = acquire();
      if (!next) {
        release(slot);
        return std::unexpected(next.error());
      }
      (*next)->chunk.reserve(chunkSize_);
      (*next)->chunk.primeFrom(slot->chunk);
      if (auto ok = submit(slot); !ok) {
        release(*next);
        return ok;
      }
      slot = *next;
    }
  }

  Result data(std::string_view bytes) override {
    auto piece = acquire();
    if (!piece) return std::unexpected(piece.error());
    Slot* slot = *piece;
    slot->chunk.reserve(std::min(bytes.size(), chunkSize_));
    std::size_t size = std::min(bytes.size(), slot->chunk.capacity());
    std::copy_n(bytes.data(), size, slot->chunk.data());
    slot->chunk.setData(size, true);
    return submit(slot);
  }

  Result end() override {
    items_.push_back({Kind::End, {}, nullptr});
    return pump(false);
  }

  Result finish() override { return pump(true); }

 private:
  struct Slot {
    DeflateChunk chunk;
    bool ready = false;  // compressed; guarded by mutex_
  };
  enum class Kind { Start, Data, End };
  struct Item {
    Kind kind;
    ZipEntry entry;
    Slot* slot;
  };

  // Reads until the piece is full or the file ends; a read failure counts as the end.
  std::pair<std::size_t, bool> fill(int fd, DeflateChunk& chunk) {
    std::size_t got = 0;
    while (got < chunk.capacity()) {
      if (cancelled()) return {got, true};
      auto n = core::readSome(fd, {chunk.data() + got, chunk.capacity() - got});
      if (!n || *n == 0) return {got, true};
      got += *n;
    }
    return {got, false};
  }

  std::expected<Slot*, std::error_code> acquire() {
    for (;;) {
      if (failed_) return std::unexpected(failed_);
      if (!free_.empty()) {
        Slot* slot = free_.back();
        free_.pop_back();
        slot->chunk.clear();
        return slot;
      }
      if (slots_.size() < maxSlots_) {
        slots_.push_back(std::make_unique<Slot>());
        return slots_.back().get();
      }
      // Every piece is queued: write out the oldest to get one back.
      if (items_.empty()) return std::unexpected(std::make_error_code(std::errc::io_error));
      if (auto ok = writeFront(); !ok) return std::unexpected(ok.error());
    }
  }

  void release(Slot* slot) { free_.push_back(slot); }

  Result submit(Slot* slot) {
    items_.push_back({Kind::Data, {}, slot});
    {
      std::lock_guard lock(mutex_);
      slot->ready = false;
      ++inPool_;
    }
    batch_.push_back(slot);
    batchBytes_ += slot->chunk.size();
    // Half the pieces at most, so that another batch can fill while this one is compressed.
    if (batchBytes_ >= kBatchBytes || batch_.size() >= maxSlots_ / 2) handOver();
    return pump(false);
  }

  // Gives the pieces gathered so far to the pool; before anything waits for them.
  void handOver() {
    if (batch_.empty()) return;
    auto work = [this, batch = std::move(batch_)] {
      for (Slot* slot : batch) {
        slot->chunk.compress(ZipWriter::kLevel);
        // Notified under the lock: the pipeline may be gone as soon as the lock is released.
        std::lock_guard lock(mutex_);
        slot->ready = true;
        --inPool_;
        done_.notify_all();
      }
    };
    batch_.clear();
    batchBytes_ = 0;
    try {
      pool_.post(work);
    } catch (const std::exception&) {
      work();  // no room in the queue: compress here
    }
  }

  bool ready(const Slot* slot) {
    std::lock_guard lock(mutex_);
    return slot->ready;
  }

  // Writes the queued items from the front: those ready, or all of them when `wait`.
  Result pump(bool wait) {
    while (!items_.empty()) {
      const Item& front = items_.front();
      if (!wait && front.slot && !ready(front.slot)) return {};
      if (auto ok = writeFront(); !ok) return ok;
    }
    return {};
  }

  Result writeFront() {
    if (failed_) return std::unexpected(failed_);
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.slot) {
      if (!ready(item.slot)) handOver();
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return item.slot->ready; });
    }
    Result ok = room();
    if (ok) {
      switch (item.kind) {
        case Kind::Start:
          ok = writer_.startEntry(item.entry);
          break;
        case Kind::Data: {
          const DeflateChunk& chunk = item.slot->chunk;
          ok = writer_.writeDeflated(chunk.output(), chunk.size(), chunk.crc(), chunk.final());
          break;
        }
        case Kind::End:
          ok = writer_.endEntry();
          if (ok) ok = writer_.flush();
          break;
      }
    }
    if (item.slot) release(item.slot);
    if (!ok) {
      // Nothing after a failed item may reach the archive.
      failed_ = ok.error();
      for (const auto& rest : items_)
        if (rest.slot) release(rest.slot);
      items_.clear();
    }
    return ok;
  }

  ZipWriter& writer_;
  http::BlockingPool& pool_;
  std::size_t chunkSize_;
  std::size_t maxSlots_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  std::deque<Item> items_;
  std::error_code failed_;
  std::vector<Slot*> batch_;  // submitted, not yet handed to the pool
  std::size_t batchBytes_ = 0;

  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t inPool_ = 0;
};

// What the walk found, as the archive describes it.
ZipEntry entryOf(const TreeWalk::Entry& item) {
  const core::FileStatus& info = item.info;
  const std::uint32_t type = info.isDirectory() ? unix_mode::kDirectory
                             : info.isLink()    ? unix_mode::kLink
                                                : unix_mode::kRegular;
  ZipEntry entry{std::string(item.path), static_cast<std::time_t>(info.modified), info.size,
                 externalAttributes(type | info.mode)};
  if (info.isDirectory()) {
    entry.name += '/';
    entry.size = 0;
  }
  return entry;
}

Result addEntry(Sink& sink, const TreeWalk::Entry& item) {
  const core::FileStatus& info = item.info;
  const std::string name(item.name);
  if (info.isDirectory()) return sink.start(entryOf(item));
  if (info.isLink()) {
    // Stored as itself, never followed: following it could pack what lies outside the share.
    auto target = core::readLinkAt(item.dirFd, name);
    if (!target) return std::unexpected(target.error());
    if (target->size() > kMaxLinkTarget) target->resize(kMaxLinkTarget);
    if (auto ok = sink.start(entryOf(item)); !ok) return ok;
    if (auto ok = sink.data(*target); !ok) return ok;
    return sink.end();
  }
  if (!info.isRegular()) return {};  // devices, pipes and sockets are left out
  // Non-blocking: should a pipe have taken the file's place, opening it must not wait.
  namespace of = core::open_flags;
  auto fd = core::openAt(item.dirFd, name, of::kRead | of::kNoFollow | of::kNonBlock);
  if (!fd) return std::unexpected(fd.error());
  core::FileStatus opened;
  if (int error = core::statFd(fd->get(), opened); error != 0) return core::failure(error);
  if (!opened.isRegular()) return {};
  if (auto ok = sink.start(entryOf(item)); !ok) return ok;
  if (auto ok = sink.file(fd->get(), opened.size); !ok) return ok;
  return sink.end();
}

}  // namespace

ZipOutcome zipTree(const std::string& srcDir, int fd, const ZipHooks& hooks,
                   const ZipOptions& options) {
  ZipOutcome outcome;
  ZipWriter writer(fd, hooks.onWrite, options.spillDir);
  Packer packer(hooks);
  {
    std::unique_ptr<Sink> sink;
    if (options.deflaters)
      sink = std::make_unique<ChunkPipeline>(writer, *options.deflaters, hooks, options);
    else
      sink = std::make_unique<SerialSink>(writer, hooks);
    TreeWalk walk(srcDir, options.keepTop);
    Result walked;
    while (const TreeWalk::Entry* item = walk.next()) {
      if (packer.cancelled()) break;
      walked = addEntry(*sink, *item);
      if (!walked) break;
    }
    if (packer.cancelled()) return outcome;  // nobody reads on
    // The entries before a failed one still make a whole archive.
    if (auto ok = sink->finish(); !ok && walked) walked = ok;
    if (!walked) outcome.error = walked.error();
  }
  if (packer.cancelled()) return outcome;
  auto closed = writer.close();
  if (!closed && !outcome.error) outcome.error = closed.error();
  if (writer.error()) {
    outcome.archiveFailed = true;
    outcome.error = writer.error();
  }
  return outcome;
}

}  // namespace vexo::files
