#include "files/download_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "access/authority.hpp"
#include "access/shared_path.hpp"
#include "core/settings.hpp"
#include "files/log_line.hpp"
#include "files/target_path.hpp"
#include "files/worker_pool.hpp"
#include "files/zip_writer.hpp"
#include "http/cookies.hpp"
#include "http/form_reader.hpp"
#include "http/response_error.hpp"
#include "http/unique_fd.hpp"
#include "http/url_text.hpp"

namespace vexo::files {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The archive starts leaving about this long after the request, whatever the directory's size.
constexpr auto kStartDelay = std::chrono::seconds(1);
// Pieces read from the growing archive; larger once it is complete.
constexpr std::size_t kPieceWhileGrowing = 2048;
constexpr std::size_t kPieceWhenComplete = 4096;
// How far the producer may run ahead of what the client took: enough to keep a gigabit link busy
// through the producer's pauses, little enough that unread downloads hold little disk.
constexpr std::uint64_t kLead = 16 << 20;
constexpr std::uint64_t kResume = kLead / 2;
// The temporary archive gives back the disk behind the reader in steps of this size.
constexpr std::uint64_t kPunchStep = 4 << 20;
// Archives built at once; further downloads wait for a free producer.
constexpr std::size_t kProducers = 4;

std::error_code lastError() {
  return {errno, std::generic_category()};
}

// Log lines of the download carry its name where other handlers put the time.
void logDownload(std::string_view message) {
  std::string line = "downloadDir | ";
  line += escapeControls(message);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    auto written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The pools live as long as the process: joining them at exit could wait on a client that
// reads nothing.
WorkerPool& producers() {
  static WorkerPool& pool = *new WorkerPool(kProducers);
  return pool;
}

WorkerPool& deflaters() {
  static WorkerPool& pool = *new WorkerPool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

bool serialWanted() {
  static const bool serial = [] {
    const char* value = std::getenv("VEXO_ZIP_SERIAL");
    return value && *value && std::string_view(value) != "0";
  }();
  return serial;
}

std::string systemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  std::string out = dir && *dir ? dir : "/tmp";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The directory that holds the one to pack. The page's link names it in the query parameter
// "dir" (present, even empty, it decides): the cookie "dir" is overwritten by any listing in any
// tab. Links without it fall back to the cookie; an undecodable cookie counts as empty.
std::string listedDirectory(const http::Exchange& ex) {
  auto query = http::queryOnlyForm(ex);  // held: the loop below reads into it
  for (const auto& [name, value] : query->values())
    if (name == "dir") return value;
  std::string joined;
  for (const auto& field : ex.head()) {
    if (field.name() != bhttp::field::cookie) continue;
    if (!joined.empty()) joined += "; ";
    joined += field.value();
  }
  return http::queryUnescape(http::findCookie(joined, "dir").value_or("")).value_or("");
}

// What the producer and the request's coroutine share besides the archive file.
struct Download {
  CompletionQueue done;  // its value: true when the archive could not be written whole
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> written{0};  // bytes of the archive in the file
  std::atomic<std::uint64_t> taken{0};    // bytes the client has taken

  // The producer waits here while it is kLead ahead.
  std::mutex mutex;
  std::condition_variable room;
  std::atomic<bool> stalled{false};
  // Touched by the producer only.
  std::uint64_t punched = 0;
  bool punchable = true;

  // Set by a reader about to wait: the producer's next write then wakes it.
  std::atomic<bool> wanted{false};
  // Touched only on the connection's executor, which runs on one thread.
  std::uint64_t wakes = 0;
  asio::steady_timer* waiter = nullptr;

  // Gives back the disk under what the client has taken, then waits while the producer is too
  // far ahead. False when nobody reads any more.
  bool waitForRoom(int fd) {
    std::uint64_t took = taken.load();
    if (punchable && took >= punched + kPunchStep) {
      std::uint64_t upTo = took / kPunchStep * kPunchStep;
      if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(punched),
                      static_cast<off_t>(upTo - punched)) == 0)
        punched = upTo;
      else
        punchable = false;  // the file system cannot: the file keeps its blocks until closed
    }
    if (written.load() - took < kLead) return !cancel;
    std::unique_lock lock(mutex);
    stalled = true;
    room.wait(lock, [&] { return cancel || written.load() - taken.load() <= kResume; });
    stalled = false;
    return !cancel;
  }

  // The reader took more. It wakes a waiting producer once half its lead is gone, not for every
  // piece.
  void took(std::uint64_t offset) {
    taken = offset;
    if (stalled && written.load() - offset <= kResume) {
      std::lock_guard lock(mutex);
      room.notify_all();
    }
  }

  void stop() {
    cancel = true;
    std::lock_guard lock(mutex);
    room.notify_all();
  }
};

// Posted by the producer: the reader may read more.
void wake(const std::shared_ptr<Download>& download, const asio::any_io_executor& executor) {
  asio::post(executor, [download] {
    ++download->wakes;
    if (download->waiter) download->waiter->cancel();
  });
}

// Tells a producer that still works, or waits for its turn, that nobody reads any more.
struct StopOnExit {
  std::shared_ptr<Download> download;
  ~StopOnExit() { download->stop(); }
};

ssize_t readAt(int fd, char* into, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void answerInternalError(http::Exchange& ex) {
  http::responseError(ex.response(), bhttp::status::internal_server_error, "internal server error");
}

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

ZipOutcome createZipImpl(const std::string& srcDir, int fd, const std::string& tempDir,
                         const ZipHooks& hooks) {
  ZipOptions options;
  options.spillDir = tempDir;
  if (!serialWanted()) options.deflaters = &deflaters();
  return zipTree(srcDir, fd, hooks, options);
}

ZipOutcome createZip(const std::string& srcDir, int fd, const std::string& tempDir,
                     CompletionQueue& done, const ZipHooks& hooks) {
  ZipOutcome outcome;
  try {
    outcome = createZipImpl(srcDir, fd, tempDir, hooks);
    if (outcome.error) logDownload("create zip fail: '" + outcome.error.message() + "'");
  } catch (const std::exception& e) {
    logDownload(std::string("create zip fail: '") + e.what() + "'");
    outcome.archiveFailed = true;
  }
  // Only after the last write: a reader that sees this value and then finds nothing more to
  // read has reached the true end.
  done.tryPut(outcome.archiveFailed);
  return outcome;
}

asio::awaitable<void> downloadDir(http::Exchange& ex) {
  auto& res = ex.response();
  std::string listed = listedDirectory(ex);
  std::string name(ex.params().get("filename"));
  if (name.size() >= 4 && name.ends_with(".zip")) name.resize(name.size() - 4);
  std::string value = listed + "/" + name;

  auto srcDir = targetPath(settings().sharedDir, value);
  if (!srcDir) {
    http::responseError(res, bhttp::status::bad_request, "invalid parameter");
    co_return;
  }
  // The filter leaves the rights to us: it cannot know the directory from the request's form.
  std::string account;
  if (std::string token = http::getTokenFromCookies(ex); !token.empty())
    account = access::authority().getAccountFromToken(token);
  std::string resolved = access::joinSegments("/", access::resolveSegments(value));
  if (access::authority().getAccessMask(account, resolved).empty()) {
    http::responseError(res, bhttp::status::forbidden, "has no privilege");
    co_return;
  }
  struct stat info {};
  if (::stat(srcDir->c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    http::responseError(res, bhttp::status::bad_request, "invalid parameter");
    co_return;
  }

  std::string tempDir = systemTempDir();
  if (tempDir.empty()) {
    logDownload("systemTempDir() return NULL");
    http::responseError(res, bhttp::status::internal_server_error, "internal server error");
    co_return;
  }
  if (::stat(tempDir.c_str(), &info) != 0 && errno == EACCES) {
    logDownload("permission issue on '" + tempDir + "'");
    http::responseError(res, bhttp::status::internal_server_error, "internal server error");
    co_return;
  }
  // An unnamed file: nothing is left behind however the download or the process ends. The
  // producer writes through its own descriptor; this one reads at its own offsets.
  UniqueFd archive(openUnnamedFile(tempDir));
  UniqueFd producerFd(archive ? ::fcntl(archive.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (!producerFd) {
    logDownload("open zip fail: 'open " + tempDir + ": " + lastError().message() + "'");
    answerInternalError(ex);
    co_return;
  }

  auto download = std::make_shared<Download>();
  auto executor = ex.executor();
  try {
    auto fd = std::make_shared<UniqueFd>(std::move(producerFd));
    producers().post([download, executor, src = *srcDir, fd, tempDir] {
      if (!download->cancel) {
        ZipHooks hooks;
        hooks.cancel = &download->cancel;
        hooks.onWrite = [&](std::uint64_t inFile) {
          download->written = inFile;
          if (download->wanted.exchange(false)) wake(download, executor);
        };
        hooks.waitForRoom = [&] { return download->waitForRoom(fd->get()); };
        createZip(src, fd->get(), tempDir, download->done, hooks);
      } else {
        download->done.tryPut(false);
      }
      fd->reset();
      wake(download, executor);
    });
  } catch (const std::exception& e) {
    logDownload(std::string("create zip fail: '") + e.what() + "'");
    answerInternalError(ex);
    co_return;
  }
  StopOnExit stopOnExit{download};

  asio::steady_timer timer(executor);
  timer.expires_after(kStartDelay);
  co_await timer.async_wait(kAwait);

  bool complete = false;
  bool archiveFailed = false;
  if (auto failed = download->done.tryTake()) {
    complete = true;
    archiveFailed = *failed;
    // Nothing was sent yet: an archive that could not be written can still be refused.
    if (archiveFailed) {
      answerInternalError(ex);
      co_return;
    }
  }

  ex.response().set("Connection", "Keep-Alive");
  ex.response().set("Transfer-Encoding", "chunked");
  ex.response().set(bhttp::field::content_type, "application/zip");
  bool clientGone = static_cast<bool>(co_await ex.beginStream());
  if (clientGone) co_return;

  std::vector<char> piece(kPieceWhenComplete);
  std::size_t pieceSize = complete ? kPieceWhenComplete : kPieceWhileGrowing;
  std::uint64_t offset = 0;
  std::uint64_t wakesSeen = 0;
  bool readFailed = false;
  for (;;) {
    std::uint64_t written = download->written;
    if (offset < written) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, written - offset));
      ssize_t n = readAt(archive.get(), piece.data(), want, offset);
      if (n <= 0) {
        readFailed = true;
        break;
      }
      offset += static_cast<std::uint64_t>(n);
      if (co_await ex.writeStream({piece.data(), static_cast<std::size_t>(n)})) co_return;
      download->took(offset);
      continue;
    }
    if (complete) break;
    if (auto failed = download->done.tryTake()) {
      // Whatever the producer wrote came before its completion value: look once more.
      complete = true;
      archiveFailed = *failed;
      pieceSize = kPieceWhenComplete;
      continue;
    }
    // At the end of what the producer wrote so far: ask to be woken by its next write, then look
    // once more, since it may have written between the look and the request.
    download->wanted = true;
    if (download->written != written) continue;
    if (download->wakes == wakesSeen) {
      download->waiter = &timer;
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(kAwait);
      download->waiter = nullptr;
    }
    wakesSeen = download->wakes;
  }
  // A cut-off archive must not look complete to the browser.
  if (readFailed || archiveFailed) ex.abortStream();
}

}  // namespace vexo::files
