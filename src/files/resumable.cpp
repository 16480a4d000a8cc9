#include "files/resumable.hpp"


#include <charconv>
#include <chrono>
#include <ctime>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "access/json_error.hpp"
#include "access/request_account.hpp"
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
#include "files/upload.hpp"
#include "http/blocking_work.hpp"
#include "http/http_date.hpp"
#include "http/memory_budget.hpp"

namespace vexo::files {

namespace {

namespace bhttp = boost::beast::http;
using Status = bhttp::status;

constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kExtensions = "creation,creation-with-upload,termination,expiration";
constexpr std::string_view kPieceType = "application/offset+octet-stream";
// Keeps signatures of upload addresses apart from those of session tokens.
constexpr std::string_view kTicketPurpose = "resumable upload";
constexpr std::string_view kTicketVersion = "1";
constexpr std::string_view kLocationPrefix = "/resumable/";

std::optional<std::uint64_t> parseCount(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 (RFC 4648, section 4), padded or not.
std::optional<std::string> decodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string randomId() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string id;
  for (int i = 0; i < 32; ++i) id += kHex[random() % 16];
  return id;
}

std::int64_t unixNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// What the file system of `fd` can take for uploads: its free space less the reserve.
std::uint64_t roomFor(int fd, std::uint64_t reserve) {
  auto free = core::freeSpace(fd);
  if (!free) return UINT64_MAX;  // unknown: the writes will tell
  return *free > reserve ? *free - reserve : 0;
}

void setProtocol(http::Response& res) {
  res.set("Tus-Resumable", kVersion);
}

void statusOnly(http::Response& res, Status status) {
  res.status = status;
  res.body.clear();
}

// Every request but OPTIONS names the protocol version it speaks.
bool speaksOurVersion(http::Exchange& ex) {
  if (ex.header("Tus-Resumable") == kVersion) return true;
  statusOnly(ex.response(), Status::precondition_failed);
  ex.response().set("Tus-Version", kVersion);
  return false;
}

bool allowsWriting(std::string_view mask) {
  for (char c : mask)
    if (c == 'W' || c == 'w') return true;
  return false;
}

bool hasBody(const http::Exchange& ex) {
  std::string_view length = ex.header("Content-Length");
  return !ex.header("Transfer-Encoding").empty() || (!length.empty() && length != "0");
}

// The partial file of an upload, open and locked for one request.
struct Partial {
  core::UniqueFd dir;
  core::UniqueFd file;
  std::string partName;
  std::string name;
  std::string target;  // the full path of the complete file, for log lines
  std::uint64_t length = 0;
  std::uint64_t size = 0;
};

std::string targetOf(const Segments& folder, const std::string& name) {
  Segments path = folder;
  path.push_back(name);
  return core::joinSegments(settings().sharedDir, path);
}

enum class Opening { Ready, Missing, Busy, DirFailed };

// Opens the receiving directory and the partial file and takes the file's lock; `create` makes
// the file first. Runs on the file threads.
Opening openPartial(const UploadTicket& ticket, const Segments& folder, bool create,
                    std::chrono::milliseconds expiry, Partial& part, std::error_code& error) {
  auto dir = withShareDir(settings().sharedDir,
                          [&](const ShareDir& share) { return share.openDir(folder); });
  if (!dir) {
    error = dir.error();
    return error == std::errc::no_such_file_or_directory && !create ? Opening::Missing
                                                                    : Opening::DirFailed;
  }
  part.dir = std::move(*dir);
  removeExpiredResumables(part.dir.get(),
                          std::min<std::chrono::milliseconds>(expiry, limits::kStaleSweepInterval));
  part.partName = resumablePartName(ticket.expires, ticket.id);
  part.name = ticket.name;
  part.length = ticket.length;
  namespace of = core::open_flags;
  unsigned flags = of::kReadWrite | of::kNoFollow | (create ? of::kCreate | of::kExclusive : 0);
  auto file = core::openAt(part.dir.get(), part.partName, flags, 0644);
  if (!file) {
    error = file.error();
    return create ? Opening::DirFailed : Opening::Missing;
  }
  part.file = std::move(*file);
  core::FileStatus info;
  if (core::statFd(part.file.get(), info) != 0 || !info.isRegular()) return Opening::Missing;
  part.size = info.size;
  if (core::lockFile(part.file.get(), core::LockKind::Exclusive, false) != 0)
    return Opening::Busy;
  return Opening::Ready;
}

enum class Placing { Placed, NameTaken, Failed };

// Gives the complete file its name, never replacing an entry; a name taken meanwhile loses the
// upload, as it would have been refused at its start. Runs on the file threads.
Placing placePartial(Partial& part, std::error_code& error) {
  auto renamed = renameWithoutReplacing(part.dir.get(), part.partName, part.name);
  if (renamed) return Placing::Placed;
  if (renamed.error() == std::errc::file_exists) {
    (void)core::removeAt(part.dir.get(), part.partName, false);
    return Placing::NameTaken;
  }
  error = renamed.error();
  return Placing::Failed;
}

enum class Receiving { Ended, Broken, TooLong, NoMemory, WriteFailed };

// Appends `data` at the partial file's size, unless that would leave less than `reserve` free.
std::expected<void, std::error_code> writeBlock(const Partial& part, std::string_view data,
                                                std::uint64_t reserve) {
  if (roomFor(part.file.get(), reserve) < data.size()) return core::failure(ENOSPC);
  return core::writeAllAt(part.file.get(), data, part.size);
}

// Appends the request body to the partial file. Bytes that arrived before the connection broke
// are kept: the client goes on from there. A body that would pass the upload's length adds
// nothing.
asio::awaitable<Receiving> receive(http::Exchange& ex, Partial& part, std::error_code& error) {
  const std::string client(ex.clientAddress());
  const std::uint64_t start = part.size;
  const std::uint64_t reserve = ex.limits().diskReserve;
  // A little beyond what is left, to see a body that is too long.
  const std::size_t blockSize = static_cast<std::size_t>(
      std::min<std::uint64_t>(limits::kResumableWriteBytes, part.length - part.size + 1));
  http::MemoryLease lease(http::formMemory());
  if (!lease.holdAtLeast(blockSize)) co_return Receiving::NoMemory;
  std::string block(blockSize, '\0');
  for (;;) {
    std::size_t filled = 0;
    bool ended = false;
    bool broken = false;
    while (filled < block.size()) {
      auto got = co_await ex.readBody({block.data() + filled, block.size() - filled});
      if (!got) {
        broken = true;
        break;
      }
      if (*got == 0) {
        ended = true;
        break;
      }
      filled += *got;
    }
    const std::uint64_t room = part.length - part.size;
    if (filled > room) {
      co_await http::runBlocking(client, [&] {
        if (core::truncateFile(part.file.get(), start)) part.size = start;
      });
      co_return Receiving::TooLong;
    }
    if (filled > 0) {
      // Written here, as the form reader writes what an upload spills: one block into the page
      // cache is a short write, and a hand-over to the file threads per block cost the transfer
      // nearly half its speed (bench/resumable.sh).
      auto written = writeBlock(part, std::string_view(block.data(), filled), reserve);
      if (!written) {
        error = written.error();
        co_return Receiving::WriteFailed;
      }
      part.size += filled;
    }
    if (broken) co_return Receiving::Broken;
    if (ended) co_return Receiving::Ended;
  }
}

void setExpiry(http::Response& res, std::int64_t expires) {
  res.set("Upload-Expires", http::httpDateGmt(static_cast<std::time_t>(expires)));
}

// Takes the body of a POST or PATCH into the partial file and answers: the offset reached, or
// with the last byte the file in its place. `done` is the success status.
asio::awaitable<void> takeBody(http::Exchange& ex, Partial& part, Status done,
                               bool withBody = true) {
  auto& res = ex.response();
  const std::string client(ex.clientAddress());
  std::error_code error;
  Receiving received = Receiving::Ended;
  if (withBody && hasBody(ex)) received = co_await receive(ex, part, error);
  if (received == Receiving::Broken) {
    // Nobody is left to answer; but what has all arrived is placed now, or never.
    if (part.size == part.length)
      co_await http::runBlocking(client, [&] { return placePartial(part, error); });
    co_return;
  }
  if (received == Receiving::TooLong) co_return http::stock::payloadTooLarge(res);
  if (received == Receiving::NoMemory) {
    http::stock::serviceUnavailable(res);
    res.set(bhttp::field::retry_after, "5");
    co_return;
  }
  if (received == Receiving::WriteFailed) {
    writeLog("Write to " + part.target + " fail: " + error.message());
    co_return access::stock::internalError(res);
  }
  if (part.size == part.length) {
    Placing placed = co_await http::runBlocking(client, [&] { return placePartial(part, error); });
    if (placed == Placing::NameTaken) {
      writeLog(" it's exist: " + part.target);
      co_return access::stock::invalidParameter(res);
    }
    if (placed == Placing::Failed) {
      writeLog("rename(" + part.target + ") fail: " + error.message());
      co_return access::stock::internalError(res);
    }
  }
  if (res.status != Status::created) res.status = done;
  res.set("Upload-Offset", std::to_string(part.size));
}

// The upload that a request's address names, once the request has shown that it may go on with
// it: the same account, still "W" for its folder, not expired. Otherwise the refusal is answered.
struct Named {
  UploadTicket ticket;
  Segments folder;
};

std::optional<Named> namedUpload(http::Exchange& ex) {
  auto& res = ex.response();
  auto ticket = decodeTicket(ex.params().get("ticket"), access::tokenKey());
  auto folder = ticket ? core::containedSegments(ticket->folder) : std::nullopt;
  if (!ticket || !folder) {
    http::stock::notFound(res);
    return std::nullopt;
  }
  if (ticket->account != ex.account() ||
      !allowsWriting(access::pathMask(ex.account(), ticket->folder))) {
    access::stock::noPrivilege(res);
    return std::nullopt;
  }
  if (ticket->expires <= unixNow()) {
    statusOnly(res, Status::gone);
    return std::nullopt;
  }
  return Named{std::move(*ticket), std::move(*folder)};
}

// Answers an opening that failed.
void answerOpening(http::Response& res, Opening opened, const std::error_code& error,
                   const std::string& target) {
  if (opened == Opening::Missing) return http::stock::notFound(res);
  if (opened == Opening::Busy) return statusOnly(res, Status::conflict);
  if (refuseThroughLink(res, error, target)) return;
  writeLog("openFile(" + target + ") fail: " + error.message());
  access::stock::internalError(res);
}

}  // namespace

std::string encodeTicket(const UploadTicket& ticket, const access::TokenKey& key) {
  std::string payload(kTicketVersion);
  for (const std::string& field :
       {ticket.account, ticket.folder, ticket.name, std::to_string(ticket.length),
        std::to_string(ticket.expires), ticket.id}) {
    payload += '\0';
    payload += field;
  }
  return access::signText(kTicketPurpose, payload, key);
}

std::optional<UploadTicket> decodeTicket(std::string_view text, const access::TokenKey& key) {
  auto payload = access::verifySignedText(kTicketPurpose, text, key);
  if (!payload) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = *payload;
  for (;;) {
    std::size_t nul = rest.find('\0');
    fields.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  if (fields.size() != 7 || fields[0] != kTicketVersion) return std::nullopt;
  auto length = parseCount(fields[4]);
  auto expires = parseCount(fields[5]);
  if (!length || !expires) return std::nullopt;
  UploadTicket ticket;
  ticket.account = fields[1];
  ticket.folder = fields[2];
  ticket.name = fields[3];
  ticket.length = *length;
  ticket.expires = static_cast<std::int64_t>(*expires);
  ticket.id = fields[6];
  return ticket;
}

std::optional<std::map<std::string, std::string>> parseUploadMetadata(std::string_view header) {
  std::map<std::string, std::string> pairs;
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  if (trim(header).empty()) return pairs;
  for (;;) {
    std::size_t comma = header.find(',');
    std::string_view pair = trim(header.substr(0, comma));
    std::size_t space = pair.find(' ');
    std::string_view key = pair.substr(0, space);
    if (key.empty() || key.find('\t') != std::string_view::npos) return std::nullopt;
    std::string value;
    if (space != std::string_view::npos) {
      auto decoded = decodeBase64(trim(pair.substr(space + 1)));
      if (!decoded) return std::nullopt;
      value = std::move(*decoded);
    }
    if (!pairs.emplace(std::string(key), std::move(value)).second) return std::nullopt;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return pairs;
}

asio::awaitable<void> resumableOptions(http::Exchange& ex) {
  auto& res = ex.response();
  const std::uint64_t reserve = ex.limits().diskReserve;
  std::uint64_t room = co_await http::runBlocking(std::string(ex.clientAddress()), [&] {
    auto root =
        core::openAt(core::kCurrentDir, settings().sharedDir, core::open_flags::kDirectory);
    return root ? roomFor(root->get(), reserve) : 0;
  });
  statusOnly(res, Status::no_content);
  setProtocol(res);
  res.set("Tus-Version", kVersion);
  res.set("Tus-Extension", kExtensions);
  if (room != UINT64_MAX) res.set("Tus-Max-Size", std::to_string(room));
}

asio::awaitable<void> resumableCreate(http::Exchange& ex) {
  auto& res = ex.response();
  setProtocol(res);
  if (!speaksOurVersion(ex)) co_return;
  auto length = parseCount(ex.header("Upload-Length"));
  auto metadata = parseUploadMetadata(ex.header("Upload-Metadata"));
  if (!length || !metadata) co_return access::stock::invalidParameter(res);
  // A first piece goes with the creation only as the protocol's body type.
  const bool piece = ex.header("Content-Type") == kPieceType;
  if (!piece && hasBody(ex) && ex.header("Transfer-Encoding").empty())
    co_return statusOnly(res, Status::unsupported_media_type);
  const std::string folderValue = (*metadata)["folder"];
  const std::string name = storedName((*metadata)["filename"]);
  auto folder = core::containedSegments(folderValue);
  // Hidden names belong to the server: never stored under, nor into, through a request.
  if (!folder || core::hasHiddenSegment(*folder) || name.empty() ||
      name.find('\0') != std::string::npos || core::isHiddenName(name))
    co_return access::stock::invalidParameter(res);
  if (!allowsWriting(access::pathMask(ex.account(), folderValue)))
    co_return access::stock::noPrivilege(res);

  UploadTicket ticket;
  ticket.account = ex.account();
  for (const auto& segment : *folder) {
    if (!ticket.folder.empty()) ticket.folder += '/';
    ticket.folder += segment;
  }
  ticket.name = name;
  ticket.length = *length;
  const auto expiry = ex.limits().resumableExpiry;
  ticket.expires = unixNow() + std::max<std::int64_t>(
                                   1, std::chrono::ceil<std::chrono::seconds>(expiry).count());
  ticket.id = randomId();

  Partial part;
  part.target = targetOf(*folder, name);
  const std::uint64_t reserve = ex.limits().diskReserve;
  enum class Start { Ready, NameTaken, TooLarge, Failed };
  std::error_code error;
  Opening opened = Opening::Ready;
  Start start = co_await http::runBlocking(std::string(ex.clientAddress()), [&] {
    // "." and ".." name directories that exist.
    if (!isPlainName(name) || nameTaken(part.target)) return Start::NameTaken;
    opened = openPartial(ticket, *folder, true, expiry, part, error);
    if (opened != Opening::Ready) return Start::Failed;
    if (roomFor(part.dir.get(), reserve) < ticket.length) {
      (void)core::removeAt(part.dir.get(), part.partName, false);
      return Start::TooLarge;
    }
    return Start::Ready;
  });
  if (start == Start::NameTaken) {
    writeLog(" it's exist: " + part.target);
    co_return access::stock::invalidParameter(res);
  }
  if (start == Start::TooLarge) co_return http::stock::payloadTooLarge(res);
  if (start == Start::Failed) co_return answerOpening(res, opened, error, part.target);

  const std::string encoded = encodeTicket(ticket, access::tokenKey());
  if (encoded.empty()) co_return access::stock::internalError(res);
  res.status = Status::created;
  res.set(bhttp::field::location, std::string(kLocationPrefix) + encoded);
  setExpiry(res, ticket.expires);
  co_await takeBody(ex, part, Status::created, piece);
  // The address is the client's only way back: without it a refusal of the body leaves nothing.
  if (res.status != Status::created) res.headers.erase(bhttp::field::location);
}

// Opens the partial file an existing upload's address names, on the file threads.
asio::awaitable<Opening> openNamed(http::Exchange& ex, const Named& named, Partial& part,
                                   std::error_code& error) {
  part.target = targetOf(named.folder, named.ticket.name);
  co_return co_await http::runBlocking(std::string(ex.clientAddress()), [&] {
    return openPartial(named.ticket, named.folder, false, ex.limits().resumableExpiry, part,
                       error);
  });
}

asio::awaitable<void> resumableOffset(http::Exchange& ex) {
  auto& res = ex.response();
  setProtocol(res);
  res.set(bhttp::field::cache_control, "no-store");
  if (!speaksOurVersion(ex)) co_return;
  auto named = namedUpload(ex);
  if (!named) co_return;
  Partial part;
  std::error_code error;
  Opening opened = co_await openNamed(ex, *named, part, error);
  // Busy: the request that writes it answers for it; the size is as far as it got.
  if (opened != Opening::Ready && opened != Opening::Busy)
    co_return answerOpening(res, opened, error, part.target);
  res.set("Upload-Offset", std::to_string(part.size));
  res.set("Upload-Length", std::to_string(named->ticket.length));
  setExpiry(res, named->ticket.expires);
  if (opened == Opening::Ready && part.size == part.length) {
    // All of it arrived, but its request ended before placing it (the server stopped): a client
    // that sees the whole offset is done, so the file takes its name now.
    co_await takeBody(ex, part, Status::ok, false);
    co_return;
  }
  statusOnly(res, Status::ok);
}

asio::awaitable<void> resumablePatch(http::Exchange& ex) {
  auto& res = ex.response();
  setProtocol(res);
  if (!speaksOurVersion(ex)) co_return;
  auto named = namedUpload(ex);
  if (!named) co_return;
  if (ex.header("Content-Type") != kPieceType)
    co_return statusOnly(res, Status::unsupported_media_type);
  auto offset = parseCount(ex.header("Upload-Offset"));
  if (!offset) co_return access::stock::invalidParameter(res);
  if (auto length = parseCount(ex.header("Content-Length"));
      length && (*offset > named->ticket.length || *length > named->ticket.length - *offset))
    co_return http::stock::payloadTooLarge(res);
  Partial part;
  std::error_code error;
  Opening opened = co_await openNamed(ex, *named, part, error);
  if (opened != Opening::Ready) co_return answerOpening(res, opened, error, part.target);
  // The offset is the file's size: a client that is behind or ahead of it has lost track.
  if (*offset != part.size) co_return statusOnly(res, Status::conflict);
  setExpiry(res, named->ticket.expires);
  co_await takeBody(ex, part, Status::no_content);
}

asio::awaitable<void> resumableTerminate(http::Exchange& ex) {
  auto& res = ex.response();
  setProtocol(res);
  if (!speaksOurVersion(ex)) co_return;
  auto named = namedUpload(ex);
  if (!named) co_return;
  // A request still writing it loses its file, and then its placing: the upload ends either way.
  bool removed = co_await http::runBlocking(std::string(ex.clientAddress()), [&] {
    auto dir = withShareDir(settings().sharedDir,
                            [&](const ShareDir& share) { return share.openDir(named->folder); });
    std::string partName = resumablePartName(named->ticket.expires, named->ticket.id);
    return dir && core::removeAt(dir->get(), partName, false).has_value();
  });
  if (!removed) co_return http::stock::notFound(res);
  statusOnly(res, Status::no_content);
}

}  // namespace vexo::files
