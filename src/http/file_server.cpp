#include "http/file_server.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <random>

#include "core/request_path.hpp"
#include "core/url_text.hpp"
#include "http/blocking_work.hpp"
#include "http/byte_ranges.hpp"
#include "http/content_sniffer.hpp"
#include "http/header_text.hpp"
#include "http/http_date.hpp"
#include "http/mime_types.hpp"
#include "http/stock_answers.hpp"

namespace vexo::http {

namespace {

constexpr std::string_view kIndexPage = "/index.html";

// The epoch stands for an unknown time, as file systems without one report it.
bool isZeroTime(FileTime time) {
  return time == FileTime{};
}

bool isGetOrHead(const Exchange& ex) {
  return ex.method() == bhttp::verb::get || ex.method() == bhttp::verb::head;
}

// The last element of a slash path, trailing slashes ignored; "/" for the root.
std::string baseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  return std::string(path.substr(path.rfind('/') + 1));
}

// A link to `name` relative to the page that lists it: path-escaped, so that "?", "#" and "\\"
// stay part of the name, and behind "./" when a colon before the first slash would make it read
// as a URL scheme.
std::string relativeLink(std::string_view name) {
  std::string link = core::escapePath(name);
  if (link.substr(0, link.find('/')).find(':') != std::string::npos) link = "./" + link;
  return link;
}

// Relative to the requested path, so it works under whatever prefix the route has.
void localRedirect(Exchange& ex, std::string location) {
  if (!ex.rawQuery().empty()) location += "?" + ex.rawQuery();
  auto& res = ex.response();
  res.status = bhttp::status::moved_permanently;
  res.set(bhttp::field::location, location);
  res.body.clear();
}

void sendFsError(Response& res, const FsError& error) {
  switch (error.kind) {
    case FsErrorKind::NotExist:
      stock::notFound(res);
      break;
    case FsErrorKind::Permission:
      stock::forbidden(res);
      break;
    case FsErrorKind::Other:
      stock::internalServerError(res);
      break;
  }
}

void setLastModified(Response& res, FileTime modTime) {
  // A time past the year 9999 (or before 0) has no HTTP date: better none than a wrong one.
  if (isZeroTime(modTime) || !fitsHttpDate(modTime)) return;
  // The same file is often asked for again and again: keep its date text.
  thread_local FileTime lastTime{};
  thread_local std::string lastText;
  if (lastText.empty() || modTime != lastTime) {
    lastText = formatHttpDate(modTime);
    lastTime = modTime;
  }
  res.set(bhttp::field::last_modified, lastText);
}

void writeNotModified(Response& res) {
  res.status = bhttp::status::not_modified;
  res.headers.erase(bhttp::field::content_type);
  res.headers.erase(bhttp::field::content_length);
  res.body.clear();
}

enum class Cond { None, True, False };

// Walks an entity-tag list ("*" or comma-separated tags) and tells whether it holds "*".
// There are no entity tags here, so "*" is the only thing that can match; a malformed tag
// ends the walk.
bool tagListHasStar(std::string_view list) {
  while (true) {
    list = trimOwsLeft(list, kOwsAndLineEnds);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    if (list.starts_with("W/")) list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return false;
    std::size_t end = 1;
    while (end < list.size() && list[end] != '"') {
      unsigned char c = list[end];
      if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return false;
      ++end;
    }
    if (end == list.size()) return false;
    list.remove_prefix(end + 1);
  }
}

bool isEntityTag(std::string_view text) {
  text = trimOwsLeft(text);
  if (text.starts_with("W/")) text.remove_prefix(2);
  if (text.size() < 2 || text.front() != '"') return false;
  return text.find('"', 1) != std::string_view::npos;
}

Cond checkIfModifiedSince(const Exchange& ex, FileTime modTime) {
  if (!isGetOrHead(ex)) return Cond::None;
  auto header = ex.header("If-Modified-Since");
  if (header.empty() || isZeroTime(modTime)) return Cond::None;
  auto date = parseHttpDate(header);
  if (!date) return Cond::None;
  return modTime <= *date ? Cond::False : Cond::True;
}

Cond checkIfUnmodifiedSince(const Exchange& ex, FileTime modTime) {
  auto header = ex.header("If-Unmodified-Since");
  if (header.empty() || isZeroTime(modTime)) return Cond::None;
  auto date = parseHttpDate(header);
  if (!date) return Cond::None;
  return modTime <= *date ? Cond::True : Cond::False;
}

Cond checkIfRange(const Exchange& ex, FileTime modTime) {
  if (!isGetOrHead(ex)) return Cond::None;
  auto header = ex.header("If-Range");
  if (header.empty()) return Cond::None;
  if (isEntityTag(header) || isZeroTime(modTime)) return Cond::False;
  auto date = parseHttpDate(header);
  return date && *date == modTime ? Cond::True : Cond::False;
}

// Evaluates the preconditions in the order HTTP prescribes. Returns false when the answer is
// complete (304 or 412); otherwise `range` holds the Range header still in force.
bool checkPreconditions(Exchange& ex, FileTime modTime, std::string_view& range) {
  auto& res = ex.response();
  Cond cond = Cond::None;
  if (auto ifMatch = ex.header("If-Match"); !ifMatch.empty())
    cond = tagListHasStar(ifMatch) ? Cond::True : Cond::False;
  else
    cond = checkIfUnmodifiedSince(ex, modTime);
  if (cond == Cond::False) {
    res.status = bhttp::status::precondition_failed;
    return false;
  }
  if (auto ifNoneMatch = ex.header("If-None-Match"); !ifNoneMatch.empty()) {
    if (tagListHasStar(ifNoneMatch)) {
      if (isGetOrHead(ex))
        writeNotModified(res);
      else
        res.status = bhttp::status::precondition_failed;
      return false;
    }
  } else if (checkIfModifiedSince(ex, modTime) == Cond::False) {
    writeNotModified(res);
    return false;
  }
  range = isGetOrHead(ex) ? ex.header("Range") : std::string_view{};
  if (!range.empty() && checkIfRange(ex, modTime) == Cond::False) range = {};
  return true;
}

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string boundary(30, '0');
  for (auto& c : boundary) c = kHex[device() & 15];
  return boundary;
}

// Files up to this size whose type is sniffed are read once, for the type and the body together;
// other files go out as slices of the file.
constexpr std::uint64_t kReadWholeLimit = 64 * 1024;

// The sniffed type, from `content` when it was read already.
std::expected<std::string_view, FsError> sniffedTypeOf(OpenFile& file, const std::string* content) {
  if (content) return detectContentType(std::string_view(*content).substr(0, kSniffLength));
  std::array<char, kSniffLength> head{};
  auto n = file.readAt(0, head);
  if (!n) return std::unexpected(n.error());
  return detectContentType(std::string_view(head.data(), *n));
}

void serveContent(Exchange& ex, OpenFile& file, const FileInfo& info) {
  auto& res = ex.response();
  setLastModified(res, info.modTime);
  std::string_view rangeHeader;
  if (!checkPreconditions(ex, info.modTime, rangeHeader)) return;

  const std::uint64_t size = info.size;
  RangePlan plan = planByteRanges(rangeHeader, size);
  res.body.clear();

  bool failed = false;
  std::optional<std::string> content;
  const std::string_view namedType = mimeTypeByExtension(extensionOf(info.name));
  // A small file whose type must be sniffed is read once, for the type and the body together.
  if (plan.decision == RangeDecision::Whole && size <= kReadWholeLimit && namedType.empty()) {
    content.emplace();
    content->resize_and_overwrite(size, [&](char* data, std::size_t length) {
      auto n = file.readAt(0, std::span<char>(data, length));
      failed = !n;
      return n ? *n : 0;
    });
  }
  std::string_view type = namedType;
  if (type.empty() && !failed) {
    auto sniffed = sniffedTypeOf(file, content ? &*content : nullptr);
    failed = !sniffed;
    if (sniffed) type = *sniffed;
  }
  if (failed) {
    stock::internalServerError(res);
    return;
  }

  if (plan.decision == RangeDecision::Unsatisfiable) {
    res.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
    stock::rangeNotSatisfiable(res);
    return;
  }
  res.set(bhttp::field::accept_ranges, "bytes");
  if (plan.decision == RangeDecision::Whole) {
    res.status = bhttp::status::ok;
    res.set(bhttp::field::content_type, type);
    if (content)
      res.setBody(std::move(*content));
    else if (size > 0)
      res.body.push_back(file.slice(0, size));
    return;
  }
  res.status = bhttp::status::partial_content;
  if (plan.ranges.size() == 1) {
    const auto& range = plan.ranges.front();
    res.set(bhttp::field::content_type, type);
    res.set(bhttp::field::content_range, contentRangeValue(range, size));
    res.body.push_back(file.slice(range.start, range.length));
    return;
  }
  // Part heads as text between slices of the file, so the data itself can still go out with
  // sendfile.
  const std::string boundary = randomBoundary();
  res.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
  bool first = true;
  for (const auto& range : plan.ranges) {
    res.body.emplace_back((first ? "--" : "\r\n--") + boundary +
                          "\r\nContent-Range: " + contentRangeValue(range, size) +
                          "\r\nContent-Type: " + std::string(type) + "\r\n\r\n");
    res.body.push_back(file.slice(range.start, range.length));
    first = false;
  }
  res.body.emplace_back("\r\n--" + boundary + "--\r\n");
}

void listDirectory(Exchange& ex, std::expected<std::vector<FileInfo>, FsError> entries,
                   const FileInfo& info) {
  auto& res = ex.response();
  if (!entries) {
    stock::directoryUnreadable(res);
    return;
  }
  std::sort(entries->begin(), entries->end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });

  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& entry : *entries) {
    std::string text = entry.isDir ? entry.name + "/" : entry.name;
    std::string link = relativeLink(text);
    body += "<a href=\"" + core::htmlEscape(link) + "\">" + core::htmlEscape(text) + "</a>\n";
  }
  body += "</pre>\n";

  res.status = bhttp::status::ok;
  setLastModified(res, info.modTime);
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.setBody(std::move(body));
}

// A directory that serveStart() left to list.
struct PendingList {
  std::unique_ptr<OpenFile> dir;
  FileInfo info;
};

// Answers everything but a directory list, which it leaves to the caller.
std::optional<PendingList> serveStart(const FileSystem& fs, Exchange& ex, std::string_view name) {
  // No file has a NUL byte in its name; the kernel would stop reading the path there.
  if (name.find('\0') != std::string_view::npos) {
    stock::badRequest(ex.response());
    return std::nullopt;
  }
  // Redirect decisions look at the path as requested; opening uses its cleaned form.
  std::string rooted;
  if (!name.starts_with('/')) rooted = "/" + std::string(name);
  const std::string_view upath = name.starts_with('/') ? name : std::string_view(rooted);
  if (upath.ends_with(kIndexPage)) {
    localRedirect(ex, "./");
    return std::nullopt;
  }
  // File systems take names without a final slash; the slash only steers the redirects. A clean
  // path (the usual case) is taken as it stands.
  const bool clean = core::isClampedUrlPath(upath);
  const std::string clampedStore = clean ? std::string() : core::clampedUrlPath(upath);
  std::string_view cleaned = clean ? upath : std::string_view(clampedStore);
  if (cleaned.size() > 1 && cleaned.ends_with('/')) cleaned.remove_suffix(1);
  auto opened = fs.open(cleaned);
  if (!opened) {
    sendFsError(ex.response(), opened.error());
    return std::nullopt;
  }
  std::unique_ptr<OpenFile> file = std::move(*opened);
  FileInfo info = file->stat();

  if (info.isDir && !upath.ends_with('/')) {
    localRedirect(ex, relativeLink(baseName(upath) + "/"));
    return std::nullopt;
  }
  if (!info.isDir && upath.ends_with('/')) {
    std::string base = baseName(upath);
    if (base == "/" || base == ".") base.clear();
    localRedirect(ex, "../" + core::escapePath(base));
    return std::nullopt;
  }

  if (info.isDir) {
    std::string indexName =
        cleaned == "/" ? std::string(kIndexPage) : std::string(cleaned) + std::string(kIndexPage);
    if (auto index = fs.open(indexName); index) {
      FileInfo indexInfo = (*index)->stat();
      if (!indexInfo.isDir) {
        file = std::move(*index);
        info = std::move(indexInfo);
      }
    }
  }
  if (!info.isDir) {
    serveContent(ex, *file, info);
    return std::nullopt;
  }
  if (checkIfModifiedSince(ex, info.modTime) == Cond::False) {
    setLastModified(ex.response(), info.modTime);
    writeNotModified(ex.response());
    return std::nullopt;
  }
  return PendingList{std::move(file), std::move(info)};
}

asio::awaitable<void> serveParam(std::shared_ptr<const FileSystem> fs, std::string paramName,
                                 Exchange& ex) {
  auto pending = serveStart(*fs, ex, ex.params().get(paramName));
  if (!pending) co_return;
  // A large directory takes a while to read, sort and write out: not on the thread that serves
  // sockets. The exchange is this coroutine's alone while it waits. A client builds a few lists
  // at a time, each held until it has been sent; its others wait, holding nothing.
  const std::string client(ex.clientAddress());
  ex.holdUntilEnd(co_await fileWorkSlots().acquire(client));
  // Nobody is left to read what it waited for (the client went, or the server cut it off).
  if (ex.peerGone()) {
    ex.refuse(stock::serviceUnavailable);
    co_return;
  }
  co_await runBlocking(client,
                       [&] { listDirectory(ex, pending->dir->readDir(-1), pending->info); });
}

}  // namespace

void serveFile(const FileSystem& fs, Exchange& ex, std::string_view name) {
  if (auto pending = serveStart(fs, ex, name))
    listDirectory(ex, pending->dir->readDir(-1), pending->info);
}

Handler fileServerHandler(std::shared_ptr<const FileSystem> fs, std::string paramName) {
  // The coroutine takes its state by value: it runs after this lambda has returned.
  return [fs = std::move(fs), paramName = std::move(paramName)](Exchange& ex) {
    return serveParam(fs, paramName, ex);
  };
}

}  // namespace vexo::http
