#pragma once
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "files/tree_zipper.hpp"
#include "http/exchange.hpp"

// Sending a directory as a ZIP archive that a producer on a bounded pool builds into an unnamed
// temporary file while the request's coroutine sends the same file as it grows.
namespace vexo::files {

// Room for one value: the producer's word that the archive is complete (true: it could not be
// written whole).
class CompletionQueue {
 public:
  // False when the slot is taken; never waits.
  bool tryPut(bool value);
  // The value, emptying the slot; nullopt when there is none. Never waits.
  std::optional<bool> tryTake();

 private:
  std::mutex mutex_;
  std::optional<bool> slot_;
};

// Packs srcDir into the archive file `fd`: compressed on the pool of compressing threads, or all
// on the calling thread where VEXO_ZIP_SERIAL is set (the way of older versions, kept to compare).
ZipOutcome createZipImpl(const std::string& srcDir, int fd, const std::string& tempDir,
                         const ZipHooks& hooks = {});

// createZipImpl, a log line when it failed, then the completion value into `done`: whether the
// archive could not be written whole.
ZipOutcome createZip(const std::string& srcDir, int fd, const std::string& tempDir,
                     CompletionQueue& done, const ZipHooks& hooks = {});

// GET /downloaddir/:filename
boost::asio::awaitable<void> downloadDir(http::Exchange& ex);

}  // namespace vexo::files
