#include "files/tree_ops.hpp"


#include <cerrno>
#include <cstdio>
#include <system_error>

#include "access/json_error.hpp"
#include "core/calendar.hpp"
#include "core/hidden_names.hpp"
#include "core/posix_io.hpp"
#include "core/request_path.hpp"
#include "core/settings.hpp"
#include "core/unique_fd.hpp"
#include "files/link_refusal.hpp"
#include "files/log_line.hpp"
#include "files/new_entry.hpp"
#include "files/share_dir.hpp"
#include "files/stale_uploads.hpp"
#include "http/blocking_work.hpp"
#include "http/form_reader.hpp"

namespace vexo::files {

namespace {

namespace bhttp = boost::beast::http;

using access::stock::internalError;
using access::stock::invalidParameter;

// What became of a change: refused for the state of the tree, done, or failed in the file system.
enum class Outcome { Refused, Done, Failed };

asio::awaitable<std::shared_ptr<http::Form>> formOf(http::Exchange& ex) {
  // Small forms: whatever spills goes to the temporary directory, never into the share.
  const http::FormOptions options{};
  co_return co_await http::readForm(ex, options);
}

// The entry, or a directory on its way, vanished or was replaced meanwhile (a concurrent delete
// or create): the request meets the tree a missing target meets, not a failing server.
bool changedUnderneath(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Removing and creating share one course: "filepath" and "dowhat" from the form, the entry
// found (or not) as `mustExist` asks, `change` off the threads that serve sockets, and the answer.
// A failure is logged as "`failure`(TARGET)fail: REASON".
template <class Change>
asio::awaitable<void> changeEntry(http::Exchange& ex, std::string_view dowhat, bool mustExist,
                                  Change change, std::string_view failure, bhttp::status done) {
  auto& res = ex.response();
  auto form = co_await formOf(ex);
  auto segments = core::containedSegments(core::decodeOnce(form->value("filepath")));
  // The shared directory itself ("x/..") is never changed: only entries inside it. Hidden names
  // belong to the server: never removed or made through a request.
  if (!segments || segments->empty() || form->value("dowhat") != dowhat ||
      core::hasHiddenSegment(*segments)) {
    invalidParameter(res);
    co_return;
  }
  std::string target = core::joinSegments(settings().sharedDir, *segments);
  if (!fitsFileSystem(*segments, target)) {
    invalidParameter(res);
    co_return;
  }
  std::error_code error;
  const std::string client(ex.clientAddress());
  Outcome outcome = co_await http::runBlocking(client, [&] {
    if (nameTaken(target) != mustExist) return Outcome::Refused;
    auto changed = withShareDir(settings().sharedDir,
                                [&](const ShareDir& share) { return change(share, *segments); });
    if (changed) return Outcome::Done;
    if (changedUnderneath(changed.error())) return Outcome::Refused;
    error = changed.error();
    return Outcome::Failed;
  });
  if (outcome == Outcome::Refused) {
    invalidParameter(res);
  } else if (outcome == Outcome::Failed) {
    if (refuseThroughLink(res, error, target)) co_return;
    writeLog(std::string(failure) + "(" + target + ")fail: " + error.message());
    internalError(res);
  } else {
    res.status = done;
  }
}

}  // namespace

std::string newTextName(std::time_t moment) {
  std::tm local{};
  core::localParts(moment, local);
  char name[64];
  std::snprintf(name, sizeof name, "text-%04d%02d%02d-%02d%02d%02d.txt", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return name;
}

asio::awaitable<void> deletefile(http::Exchange& ex) {
  co_await changeEntry(
      ex, "delete", true,
      [](const ShareDir& share, const Segments& path) { return share.remove(path); }, "removeAll",
      bhttp::status::no_content);
}

asio::awaitable<void> createDir(http::Exchange& ex) {
  co_await changeEntry(
      ex, "create_dir", false,
      [](const ShareDir& share, const Segments& path) { return share.createDirs(path); },
      "mkdirAll", bhttp::status::created);
}

asio::awaitable<void> newtext(http::Exchange& ex) {
  auto& res = ex.response();
  auto form = co_await formOf(ex);
  std::string text = form->value("text");
  auto segments = core::containedSegments(core::decodeOnce(form->value("filepath")));
  if (!segments || text.empty() || core::hasHiddenSegment(*segments)) {
    invalidParameter(res);
    co_return;
  }
  std::string name = newTextName(std::time(nullptr));
  std::string path =
      core::joinSegments(core::joinSegments(settings().sharedDir, *segments), Segments{name});
  const std::string client(ex.clientAddress());
  auto saved = co_await http::runBlocking(client, [&]() -> std::expected<void, std::error_code> {
    auto dir = withShareDir(settings().sharedDir,
                            [&](const ShareDir& share) { return share.openDir(*segments); });
    if (!dir) return std::unexpected(dir.error());
    removeStaleUploads(dir->get());
    // Appending, never truncating: two saves within one second end up in one file. Never
    // through a link either: it could point out of the shared directory.
    namespace of = core::open_flags;
    auto file = core::openAt(dir->get(), name,
                             of::kWriteOnly | of::kCreate | of::kAppend | of::kNoFollow, 0644);
    if (!file) return std::unexpected(file.error());
    // Once the file is open the text is answered as saved; a failed write is not reported.
    [[maybe_unused]] auto written = core::writeAll(file->get(), text);
    return {};
  });
  if (!saved) {
    if (refuseThroughLink(res, saved.error(), path)) co_return;
    writeLog("openFile(" + path + ") fail: " + saved.error().message());
    internalError(res);
    co_return;
  }
  res.status = bhttp::status::created;
}

asio::awaitable<void> isexist(http::Exchange& ex) {
  auto& res = ex.response();
  auto form = co_await formOf(ex);
  auto target = core::targetPath(settings().sharedDir, form->value("file"));
  if (!target) {
    invalidParameter(res);
    co_return;
  }
  const std::string client(ex.clientAddress());
  bool taken = co_await http::runBlocking(client, [&] { return nameTaken(*target); });
  res.status = taken ? bhttp::status::created : bhttp::status::not_found;
}

}  // namespace vexo::files
