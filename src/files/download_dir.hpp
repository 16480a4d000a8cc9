#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "http/exchange.hpp"

// Sending a directory as a ZIP archive that a producer thread builds into a temporary file while
// the request's coroutine sends the same file as it grows.
namespace vexo::files {

// Room for one value: the producer's word that the archive is complete and closed.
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

// How the producer talks to the reader while it works.
struct ZipHooks {
  std::function<void()> onWrite;              // bytes of the archive reached the file
  const std::atomic<bool>* cancel = nullptr;  // the reader is gone: end the archive early
};

// Creates the archive at zipPath (truncating) with an entry for everything below srcDir, walked
// depth-first in byte order of names, without following symbolic links (a link is stored as
// one). A file that cannot be opened ends the walk and the archive is closed with the entries
// before it; the error is returned after that.
std::expected<void, std::error_code> createZipImpl(const std::string& srcDir,
                                                   const std::string& zipPath,
                                                   const ZipHooks& hooks = {});

// createZipImpl, a log line when it failed, then the completion value into `done`.
void createZip(const std::string& srcDir, const std::string& zipPath, CompletionQueue& done,
               const ZipHooks& hooks = {});

// GET /downloaddir/:filename
boost::asio::awaitable<void> downloadDir(http::Exchange& ex);

}  // namespace vexo::files
