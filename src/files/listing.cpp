#include "files/listing.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "access/json_error.hpp"
#include "access/request_account.hpp"
#include "access/session_cookies.hpp"
#include "core/calendar.hpp"
#include "core/hidden_names.hpp"
#include "core/limits.hpp"
#include "core/posix_io.hpp"
#include "core/request_path.hpp"
#include "core/settings.hpp"
#include "core/unique_fd.hpp"
#include "core/url_text.hpp"
#include "core/utf8.hpp"
#include "files/log_line.hpp"
#include "files/new_entry.hpp"
#include "files/share_dir.hpp"
#include "http/blocking_work.hpp"
#include "http/form_reader.hpp"
#include "http/http_date.hpp"

namespace vexo::files {

namespace {

namespace bhttp = boost::beast::http;

constexpr int kDirCookieDays = 60;

// A mask that allows what `mask` allows except writing (any non-empty mask allows reading).
std::string readOnly(const std::string& mask) {
  return mask.find('W') == std::string::npos ? mask : "R";
}

void appendNumber(std::string& out, std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::string_view MinuteFormatter::format(std::time_t moment) {
  if (moment < from_ || moment >= to_) {
    text_ = minuteStamp(moment);
    std::tm local{};
    core::localParts(moment, local);
    // Offsets change only on whole minutes, so the rest of this local minute reads the same.
    from_ = moment - local.tm_sec;
    to_ = from_ + 60;
  }
  return text_;
}

std::expected<DirectoryReader, std::error_code> DirectoryReader::open(const std::string& dir) {
  auto path = core::kernelPath(dir);
  if (!path) return std::unexpected(path.error());
  DirectoryReader reader;
  auto fd = core::openAt(core::kCurrentDir, *path, core::open_flags::kDirectory);
  if (!fd) return std::unexpected(fd.error());
  reader.dirFd_ = std::move(*fd);
  auto names = core::directoryNames(reader.dirFd_.get());
  if (!names) return std::unexpected(names.error());
  reader.names_ = std::move(*names);
  // Names alone are sorted: the entries' details are looked up a piece at a time, in order.
  std::sort(reader.names_.begin(), reader.names_.end());
  return reader;
}

std::expected<std::vector<ListedEntry>, std::error_code> DirectoryReader::next(std::size_t count) {
  std::vector<ListedEntry> entries;
  entries.reserve(std::min(count, names_.size() - next_));
  for (; next_ < names_.size() && entries.size() < count; ++next_) {
    std::string& name = names_[next_];
    if (core::isHiddenName(name)) continue;  // the server's own files
    core::FileStatus info;
    if (int error = core::statOpened(dirFd_.get(), name, info); error != 0) {
      if (error == ENOENT) continue;  // removed while we read
      return std::unexpected(std::error_code(error, std::generic_category()));
    }
    entries.push_back(ListedEntry{std::move(name),
                                  info.isDirectory(),
                                  static_cast<std::int64_t>(info.size),
                                  static_cast<std::time_t>(info.modified),
                                  {}});
  }
  return entries;
}

std::expected<std::vector<ListedEntry>, std::error_code> readEntries(const std::string& dir) {
  auto reader = DirectoryReader::open(dir);
  if (!reader) return std::unexpected(reader.error());
  return reader->next(SIZE_MAX);
}

// Not the template's script escaping: a listing is JSON read by a parser, never script source, so
// '<' and '&' stay as they are and bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x80) {
      if (byte == '"' || byte == '\\') out += '\\';
      out += static_cast<char>(byte);
      ++i;
    } else if (byte < 0x20) {
      switch (byte) {
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
      }
      ++i;
    } else if (std::size_t length = core::utf8Length(text.substr(i)); length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

ListingText::ListingText(std::string_view currentMask, std::string_view guestMask)
    : currentMask_(currentMask) {
  appendJsonString(guest_, guestMask);
}

void ListingText::appendHead(std::string& out) const {
  out += "{\"currentMask\":\"";
  appendJsonString(out, currentMask_);
  out += "\",\"files\":[";
}

void ListingText::appendEntries(std::string& out, const std::vector<ListedEntry>& entries) {
  out.reserve(out.size() + entries.size() * (130 + guest_.size()));
  for (const auto& entry : entries) {
    if (entry.mask.empty()) continue;
    // Entries are joined by commas: the text has none to drop before its end.
    if (!std::exchange(first_, false)) out += ',';
    out += "{\"name\":\"";
    appendJsonString(out, entry.name);
    out += entry.dir ? "\", \"dir\":true, \"size\":" : "\", \"dir\":false, \"size\":";
    appendNumber(out, entry.size);
    out += ", \"modified\":\"";
    out += minutes_.format(entry.modified);
    out += "\", \"icon\":\"\", \"mask\":\"";
    appendJsonString(out, entry.mask);
    out += "\",\"guestMask\":\"";
    out += guest_;
    out += "\"}";
  }
}

std::string listingJson(std::string_view currentMask, std::string_view guestMask,
                        const std::vector<ListedEntry>& entries) {
  ListingText text(currentMask, guestMask);
  std::string out;
  text.appendHead(out);
  text.appendEntries(out, entries);
  ListingText::appendEnd(out);
  return out;
}

std::string dirCookie(std::string_view filepath, std::time_t now) {
  std::tm local{};
  core::localParts(now, local);
  local.tm_mday += kDirCookieDays;
  local.tm_isdst = -1;  // the clock of that day, whatever its daylight-saving state
  std::time_t expires = std::mktime(&local);
  std::string cookie = "dir=";
  cookie += core::queryEscape(filepath);
  cookie += "; Path=/; Expires=";
  cookie += http::httpDateGmt(expires);
  cookie += "; HttpOnly";
  return cookie;
}

asio::awaitable<void> listfile(http::Exchange& ex) {
  auto& res = ex.response();
  auto form = http::queryOnlyForm(ex);
  std::string dowhat = form->value("dowhat");
  std::string filepath = form->value("filepath");
  auto segments = core::containedSegments(filepath);
  if (!segments || dowhat != "list") {
    access::stock::invalidParameter(res);
    co_return;
  }
  // The filter found the account; the listing reports its masks itself.
  const std::string& account = ex.account();
  // A client lists a few directories at a time: its further listings wait here, holding nothing,
  // while other clients' go on. The slot is kept until the answer has left.
  const std::string client(ex.clientAddress());
  ex.holdUntilEnd(co_await http::fileWorkSlots().acquire(client));
  // Nobody is left to read what it waited for (the client went, or the server cut it off).
  if (ex.peerGone()) {
    ex.refuse(http::stock::serviceUnavailable);
    co_return;
  }

  // A large directory takes a while to read and to write out: not on the thread that serves
  // sockets, and a piece at a time, so that a client that reads slowly holds little.
  std::optional<DirectoryReader> reader;
  std::optional<ListingText> text;
  std::string currentMask;
  std::string piece;
  // Examines the next entries and appends their text, and the end after the last.
  auto nextPiece = [&]() -> bool {
    auto entries = reader->next(limits::kEntriesPerPiece);
    if (!entries) return false;
    // Below the root every entry shares the listed path's top directory; at the root each entry
    // is its own top directory.
    for (auto& entry : *entries)
      entry.mask = segments->empty() ? access::pathMask(account, "/" + entry.name) : currentMask;
    text->appendEntries(piece, *entries);
    if (reader->done()) ListingText::appendEnd(piece);
    return true;
  };
  // Everything that can refuse the listing happens before its head leaves: opening and reading
  // the directory, and examining the first piece of it.
  bool readable = co_await http::runBlocking(client, [&] {
    auto opened = DirectoryReader::open(core::joinSegments(settings().sharedDir, *segments));
    if (!opened) return false;
    reader.emplace(std::move(*opened));
    currentMask = access::pathMask(account, filepath);
    // Changes are never made through a link: the page is told so, and offers none.
    if (reachedThroughLink(settings().sharedDir, *segments)) currentMask = readOnly(currentMask);
    text.emplace(currentMask, access::pathMask("", filepath));
    text->appendHead(piece);
    return nextPiece();
  });
  if (!readable) {
    access::stock::invalidParameter(res);
    co_return;
  }

  res.status = bhttp::status::ok;
  res.add("Set-Cookie", dirCookie(filepath, std::time(nullptr)));
  res.set(bhttp::field::content_type, "application/json");
  if (reader->done()) {
    // The whole listing in one piece: sent with its length, like any small answer.
    res.setBody(std::move(piece));
    co_return;
  }
  if (co_await ex.beginStream()) co_return;
  for (;;) {
    if (co_await ex.writeStream(piece)) co_return;
    if (reader->done()) co_return;
    piece.clear();
    if (!co_await http::runBlocking(client, nextPiece)) {
      // An entry that cannot be examined after the head has left: the answer is cut short, so
      // that the client cannot take it for a whole listing.
      ex.abortStream();
      co_return;
    }
  }
}

}  // namespace vexo::files
