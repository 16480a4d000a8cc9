#include "files/download_dir.hpp"


#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "access/json_error.hpp"
#include "access/request_account.hpp"
#include "core/hidden_names.hpp"
#include "core/posix_io.hpp"
#include "core/request_path.hpp"
#include "core/settings.hpp"
#include "core/unique_fd.hpp"
#include "core/url_text.hpp"
#include "files/archive_pools.hpp"
#include "files/archive_producer.hpp"
#include "files/growing_archive.hpp"
#include "files/log_line.hpp"
#include "http/cookies.hpp"
#include "http/form_reader.hpp"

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

// The directory that holds the one to pack. The page's link names it in the query parameter
// "dir" (present, even empty, it decides): the cookie "dir" is overwritten by any listing in any
// tab. Links without it fall back to the cookie; an undecodable cookie counts as empty.
std::string listedDirectory(const http::Exchange& ex) {
  auto query = http::queryOnlyForm(ex);  // held: the loop below reads into it
  for (const auto& [name, value] : query->values())
    if (name == "dir") return value;
  return core::queryUnescape(http::requestCookie(ex, "dir").value_or("")).value_or("");
}

// Two descriptors of one file in `dir` that no name reaches, so nothing is left behind however the
// download or the process ends: the producer writes through the second, the reader reads the first
// at its own offsets.
std::expected<std::pair<core::UniqueFd, core::UniqueFd>, std::error_code> openArchive(
    const std::string& dir) {
  auto fd = core::openUnnamedFile(dir, ".vexo-zip-");
  if (!fd) return std::unexpected(fd.error());
  core::UniqueFd reader(std::move(*fd));
  auto writer = core::secondDescriptor(reader.get());
  if (!writer) return std::unexpected(writer.error());
  return std::pair(std::move(reader), std::move(*writer));
}

void setArchiveHead(http::Response& res) {
  res.set("Connection", "Keep-Alive");
  res.set("Transfer-Encoding", "chunked");
  res.set(bhttp::field::content_type, "application/zip");
}

// The directory to pack, as the request names it and its rights allow.
struct Source {
  std::string dir;  // on disk
  TopFilter keepTop;
};

// Judges the directory the request names; nullopt once a refusal is answered.
std::optional<Source> sourceOf(http::Exchange& ex) {
  auto& res = ex.response();
  std::string listed = listedDirectory(ex);
  std::string name(ex.params().get("filename"));
  if (name.size() >= 4 && name.ends_with(".zip")) name.resize(name.size() - 4);
  std::string value = listed + "/" + name;

  auto srcDir = core::targetPath(settings().sharedDir, value);
  if (!srcDir) {
    access::stock::invalidParameter(res);
    return std::nullopt;
  }
  // The filter leaves the rights to us: it cannot know the directory from the request's form.
  const std::string& account = ex.account();
  if (access::pathMask(account, value).empty()) {
    access::stock::noPrivilege(res);
    return std::nullopt;
  }
  // A hidden name is answered as one that does not exist.
  auto segments = core::clampedSegments(value);
  if (core::hasHiddenSegment(core::joinSegments("/", segments))) {
    access::stock::invalidParameter(res);
    return std::nullopt;
  }
  // The root holds every top directory, each with its own rules: those the caller may not read
  // stay out, by whatever spelling the file system lists them.
  TopFilter keepTop;
  if (segments.empty())
    keepTop = [account](std::string_view top) {
      return !access::pathMask(account, "/" + std::string(top)).empty();
    };
  core::FileStatus info;
  if (int error = core::statPath(*srcDir, info); error == ENOENT || error == ENOTDIR) {
    access::stock::invalidParameter(res);
    return std::nullopt;
  }
  return Source{std::move(*srcDir), std::move(keepTop)};
}

// Where the archive grows; nullopt once the failure is answered.
std::optional<std::string> archiveDir(http::Exchange& ex) {
  std::string tempDir = core::temporaryDirectory();
  if (tempDir.empty()) {
    logDownload("systemTempDir() return NULL");
    access::stock::internalError(ex.response());
    return std::nullopt;
  }
  core::FileStatus info;
  if (core::statPath(tempDir, info) == EACCES) {
    logDownload("permission issue on '" + tempDir + "'");
    access::stock::internalError(ex.response());
    return std::nullopt;
  }
  return tempDir;
}

// An archive whose producer has started: read through `file` as `growing` says it grows.
struct StartedArchive {
  core::UniqueFd file;
  std::shared_ptr<GrowingArchive> growing;
};

// Opens the archive and starts its producer; nullopt once the failure is answered.
std::optional<StartedArchive> startArchive(http::Exchange& ex, Source source,
                                           const std::string& tempDir) {
  auto opened = openArchive(tempDir);
  if (!opened) {
    logDownload("open zip fail: 'open " + tempDir + ": " + opened.error().message() + "'");
    access::stock::internalError(ex.response());
    return std::nullopt;
  }
  auto& [archive, producerFd] = *opened;
  auto* pools = ArchivePools::running();
  if (!pools) {
    // Outside a running server no producer could build the archive.
    access::stock::internalError(ex.response());
    return std::nullopt;
  }
  auto growing = std::make_shared<GrowingArchive>();
  try {
    startProducer(*pools, std::string(ex.clientAddress()), growing, ex.executor(),
                  std::move(source.dir), std::move(producerFd), tempDir, std::move(source.keepTop));
  } catch (const std::exception& e) {
    logDownload(std::string("create zip fail: '") + e.what() + "'");
    access::stock::internalError(ex.response());
    return std::nullopt;
  }
  return StartedArchive{std::move(archive), std::move(growing)};
}

// Sends the archive as its producer writes it, from about kStartDelay after the request.
asio::awaitable<void> streamArchive(http::Exchange& ex, const StartedArchive& started) {
  GrowingArchive& download = *started.growing;
  asio::steady_timer timer(ex.executor());
  timer.expires_after(kStartDelay);
  co_await timer.async_wait(kAwait);

  bool complete = false;
  bool archiveFailed = false;
  if (auto failed = download.done.tryTake()) {
    complete = true;
    archiveFailed = *failed;
    // Nothing was sent yet: an archive that could not be written can still be refused.
    if (archiveFailed) {
      access::stock::internalError(ex.response());
      co_return;
    }
  }

  setArchiveHead(ex.response());
  bool clientGone = static_cast<bool>(co_await ex.beginStream());
  if (clientGone) co_return;

  std::vector<char> piece(kPieceWhenComplete);
  std::size_t pieceSize = complete ? kPieceWhenComplete : kPieceWhileGrowing;
  std::uint64_t offset = 0;
  std::uint64_t wakesSeen = 0;
  bool readFailed = false;
  for (;;) {
    std::uint64_t written = download.written;
    if (offset < written) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, written - offset));
      auto got = core::readAt(started.file.get(), {piece.data(), want}, offset);
      if (!got || *got == 0) {
        readFailed = true;
        break;
      }
      offset += *got;
      if (co_await ex.writeStream({piece.data(), *got})) co_return;
      download.took(offset);
      continue;
    }
    if (complete) break;
    if (auto failed = download.done.tryTake()) {
      // Whatever the producer wrote came before its completion value: look once more.
      complete = true;
      archiveFailed = *failed;
      pieceSize = kPieceWhenComplete;
      continue;
    }
    // At the end of what the producer wrote so far: ask to be woken by its next write, then look
    // once more, since it may have written between the look and the request.
    download.wanted = true;
    if (download.written != written) continue;
    if (download.wakes == wakesSeen) {
      download.waiter = &timer;
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(kAwait);
      download.waiter = nullptr;
    }
    wakesSeen = download.wakes;
  }
  // A cut-off archive must not look complete to the browser.
  if (readFailed || archiveFailed) ex.abortStream();
}

}  // namespace

asio::awaitable<void> downloadDir(http::Exchange& ex) {
  auto source = sourceOf(ex);
  if (!source) co_return;
  auto tempDir = archiveDir(ex);
  if (!tempDir) co_return;
  if (ex.method() == bhttp::verb::head) {
    // GET's head without building an archive that nobody reads.
    setArchiveHead(ex.response());
    co_await ex.beginStream();
    co_return;
  }
  auto started = startArchive(ex, std::move(*source), *tempDir);
  if (!started) co_return;
  StopOnExit stopOnExit{started->growing};
  co_await streamArchive(ex, *started);
}

}  // namespace vexo::files
