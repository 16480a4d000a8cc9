#include "files/download_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "access/authority.hpp"
#include "access/shared_path.hpp"
#include "files/log_line.hpp"
#include "files/target_path.hpp"
#include "files/zip_writer.hpp"
#include "http/cookies.hpp"
#include "http/form_reader.hpp"
#include "http/response_error.hpp"
#include "http/unique_fd.hpp"
#include "http/url_text.hpp"
#include "server/settings.hpp"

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
constexpr std::size_t kCopyChunk = 64 * 1024;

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

bool cancelled(const ZipHooks& hooks) {
  return hooks.cancel && hooks.cancel->load(std::memory_order_relaxed);
}

// The walk's names of one directory in byte order; empty when it cannot be read.
std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) return names;
  while (dirent* item = ::readdir(stream)) {
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

class TreeZipper {
 public:
  TreeZipper(ZipWriter& writer, const ZipHooks& hooks, const struct stat& archive)
      : writer_(writer), hooks_(hooks), archive_(archive), chunk_(kCopyChunk) {}

  // Entries that cannot be examined, directories that cannot be read and special files are left
  // out; the first entry that cannot be written ends the walk with its error.
  std::expected<void, std::error_code> walk(const std::string& dir, const std::string& prefix) {
    for (const auto& name : sortedNames(dir)) {
      if (cancelled(hooks_)) return {};
      std::string path = dir + "/" + name;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) continue;
      // The archive itself may lie in the tree (a shared temporary directory).
      if (info.st_dev == archive_.st_dev && info.st_ino == archive_.st_ino) continue;
      ZipEntry entry{prefix + name, info.st_mtime, static_cast<std::uint64_t>(info.st_size),
                     externalAttributes(info.st_mode)};
      std::expected<void, std::error_code> ok;
      if (S_ISDIR(info.st_mode)) {
        entry.name += '/';
        entry.size = 0;
        ok = writer_.startEntry(entry);
        if (ok) ok = walk(path, entry.name);
      } else if (S_ISLNK(info.st_mode)) {
        ok = addLink(path, entry);
      } else if (S_ISREG(info.st_mode)) {
        ok = addFile(path, entry);
      }
      if (!ok) return ok;
    }
    return {};
  }

 private:
  // A link is stored as itself, its target text as data, never followed: following it could pack
  // what lies outside the shared directory.
  std::expected<void, std::error_code> addLink(const std::string& path, const ZipEntry& entry) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(lastError());
    target.resize(static_cast<std::size_t>(n));
    if (auto ok = writer_.startEntry(entry); !ok) return ok;
    if (auto ok = writer_.write(target); !ok) return ok;
    return endAndFlush();
  }

  std::expected<void, std::error_code> addFile(const std::string& path, const ZipEntry& entry) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(lastError());
    if (auto ok = writer_.startEntry(entry); !ok) return ok;
    for (;;) {
      if (cancelled(hooks_)) break;
      ssize_t n = ::read(fd.get(), chunk_.data(), chunk_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a read failure ends the entry with what was read
      if (auto ok =
              writer_.write(std::span<const char>(chunk_.data(), static_cast<std::size_t>(n)));
          !ok)
        return ok;
    }
    return endAndFlush();
  }

  // Everything of the entry becomes readable to the reader of the archive.
  std::expected<void, std::error_code> endAndFlush() {
    if (auto ok = writer_.endEntry(); !ok) return ok;
    return writer_.flush();
  }

  ZipWriter& writer_;
  const ZipHooks& hooks_;
  struct stat archive_;
  std::vector<char> chunk_;
};

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

std::string newUuidText() {
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// What the producer thread and the request's coroutine share besides the archive file.
struct Download {
  CompletionQueue done;
  std::atomic<bool> cancel{false};
  // Set by a reader about to wait: the producer's next write then wakes it.
  std::atomic<bool> wanted{false};
  // Touched only on the connection's executor, which runs on one thread.
  std::uint64_t wakes = 0;
  asio::steady_timer* waiter = nullptr;
};

// Posted by the producer: the reader may read more.
void wake(const std::shared_ptr<Download>& download, const asio::any_io_executor& executor) {
  asio::post(executor, [download] {
    ++download->wakes;
    if (download->waiter) download->waiter->cancel();
  });
}

// Closes and removes the temporary archive however the answer ends, and tells a producer that
// still works that nobody reads any more.
class ArchiveCleanup {
 public:
  ArchiveCleanup(std::string path, std::shared_ptr<Download> download)
      : path_(std::move(path)), download_(std::move(download)) {}
  ~ArchiveCleanup() {
    download_->cancel = true;
    ::unlink(path_.c_str());
  }
  ArchiveCleanup(const ArchiveCleanup&) = delete;
  ArchiveCleanup& operator=(const ArchiveCleanup&) = delete;

 private:
  std::string path_;
  std::shared_ptr<Download> download_;
};

ssize_t readSome(int fd, char* into, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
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

std::expected<void, std::error_code> createZipImpl(const std::string& srcDir,
                                                   const std::string& zipPath,
                                                   const ZipHooks& hooks) {
  UniqueFd fd(::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(lastError());
  struct stat archive {};
  ::fstat(fd.get(), &archive);
  std::expected<void, std::error_code> walked;
  {
    ZipWriter writer(fd.get(), hooks.onWrite, parentOf(zipPath));
    TreeZipper zipper(writer, hooks, archive);
    walked = zipper.walk(srcDir, "");
    // A failed entry still leaves a well-formed archive of the entries before it.
    auto closed = writer.close();
    if (walked && !closed) walked = closed;
  }
  if (::close(fd.release()) != 0 && walked) walked = std::unexpected(lastError());
  return walked;
}

void createZip(const std::string& srcDir, const std::string& zipPath, CompletionQueue& done,
               const ZipHooks& hooks) {
  try {
    auto result = createZipImpl(srcDir, zipPath, hooks);
    if (!result) logDownload("create zip fail: '" + result.error().message() + "'");
  } catch (const std::exception& e) {
    logDownload(std::string("create zip fail: '") + e.what() + "'");
  }
  // Only after the file is closed: a reader that sees this value and then reads nothing has
  // reached the true end.
  done.tryPut(false);
  if (hooks.onWrite) hooks.onWrite();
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
  std::string zipPath = tempDir + "/" + newUuidText();
  ::unlink(zipPath.c_str());

  auto download = std::make_shared<Download>();
  auto executor = ex.executor();
  try {
    std::thread([download, executor, src = *srcDir, zipPath] {
      ZipHooks hooks;
      hooks.cancel = &download->cancel;
      hooks.onWrite = [&download, &executor] {
        if (download->wanted.exchange(false)) wake(download, executor);
      };
      createZip(src, zipPath, download->done, hooks);
      wake(download, executor);
    }).detach();
  } catch (const std::system_error& e) {
    logDownload(std::string("create zip fail: '") + e.what() + "'");
    http::responseError(res, bhttp::status::internal_server_error, "internal server error");
    co_return;
  }

  asio::steady_timer timer(executor);
  timer.expires_after(kStartDelay);
  co_await timer.async_wait(kAwait);

  UniqueFd archive(::open(zipPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive) {
    logDownload("open zip fail: 'open " + zipPath + ": " + lastError().message() + "'");
    download->cancel = true;
    http::responseError(res, bhttp::status::internal_server_error, "internal server error");
    co_return;
  }
  ArchiveCleanup cleanup(zipPath, download);

  res.set("Connection", "Keep-Alive");
  res.set("Transfer-Encoding", "chunked");
  res.set(bhttp::field::content_type, "application/zip");
  http::error_code sent = co_await ex.beginStream();
  bool clientGone = static_cast<bool>(sent);
  if (clientGone) download->cancel = true;

  std::vector<char> piece(kPieceWhenComplete);
  std::size_t pieceSize = kPieceWhileGrowing;
  bool complete = false;
  std::uint64_t wakesSeen = 0;
  for (;;) {
    ssize_t n = readSome(archive.get(), piece.data(), pieceSize);
    if (n <= 0 && !complete) {
      // At the end of what the producer wrote so far: ask to be woken by its next write, then look
      // once more, since it may have written between the read and the request.
      download->wanted = true;
      n = readSome(archive.get(), piece.data(), pieceSize);
    }
    if (n > 0 && !clientGone) {
      std::span<const char> bytes(piece.data(), static_cast<std::size_t>(n));
      // A client that went away costs nothing more: its writes are skipped, and the producer told.
      if (co_await ex.writeStream(bytes)) {
        clientGone = true;
        download->cancel = true;
      }
    }
    if (!complete && download->done.tryTake()) {
      complete = true;
      pieceSize = kPieceWhenComplete;
      continue;
    }
    if (n > 0) continue;
    if (complete) break;
    if (download->wakes == wakesSeen) {
      download->waiter = &timer;
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(kAwait);
      download->waiter = nullptr;
    }
    wakesSeen = download->wakes;
  }
}

}  // namespace vexo::files
