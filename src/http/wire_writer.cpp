#include "http/wire_writer.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <expected>

#include "core/limits.hpp"
#include "core/posix_io.hpp"
#include "http/error_code.hpp"
#include "http/http_date.hpp"

namespace vexo::http {

namespace {

using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// "Date" changes once a second; format it once per second per thread.
std::string_view httpDateNow() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    text = formatHttpDate(std::chrono::system_clock::from_time_t(now));
    cachedSecond = now;
  }
  return text;
}

bool bodyless(bhttp::status status) {
  auto code = static_cast<unsigned>(status);
  return code < 200 || code == 204 || code == 304;
}

// The piece as a file slice small enough to go out from memory with the head; null otherwise.
const FileSlice* inlineSlice(const BodyPiece& piece) {
  const auto* slice = std::get_if<FileSlice>(&piece);
  return slice && slice->length <= limits::kInlineFileLimit ? slice : nullptr;
}

}  // namespace

void WireWriter::sendBestEffort(std::string_view text) {
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
  (void)sendNow(buffers);
}

// The socket nearly always has room for a whole answer, so the bytes go straight to the kernel;
// only what it cannot take yet waits for room through the reactor.
asio::awaitable<error_code> WireWriter::writeAll(std::span<const asio::const_buffer> buffers) {
  auto now = sendNow(buffers);
  if (!now) co_return now.error();
  std::size_t sent = *now;
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  if (sent == total) co_return error_code{};

  std::vector<asio::const_buffer> rest;
  rest.reserve(buffers.size());
  for (const auto& buffer : buffers) {
    if (sent >= buffer.size()) {
      sent -= buffer.size();
      continue;
    }
    rest.push_back(buffer + sent);
    sent = 0;
  }
  // Written piece by piece, so that the no-progress deadline restarts whenever bytes move.
  std::size_t left = total - *now;
  while (left > 0) {
    waits_.beginWrite(progressTimeout_);
    auto [ec, n] = co_await socket_.async_write_some(rest, kAwait);
    waits_.end(n > 0);
    if (waits_.timedOut()) co_return error_code(asio::error::timed_out);
    if (ec) co_return ec;
    left -= n;
    while (n > 0 && !rest.empty()) {
      std::size_t take = std::min(n, rest.front().size());
      rest.front() += take;
      n -= take;
      if (rest.front().size() == 0) rest.erase(rest.begin());
    }
  }
  co_return error_code{};
}

// Serialises the status line and headers of `response` into head_, with the fields the connection
// owns: "Date", "Connection" where it differs from the default, and the body's framing.
void WireWriter::headText(Response& response, Framing framing, bool streamed) {
  std::string_view connection;
  if (!framing.keepAlive)
    connection = "close";
  else if (framing.http10)
    connection = "keep-alive";

  auto& text = head_;
  text.clear();
  text += "HTTP/1.1 ";
  char number[24];
  auto [end, ignored] =
      std::to_chars(number, number + sizeof number, static_cast<unsigned>(response.status));
  text.append(number, end);
  text += ' ';
  text += bhttp::obsolete_reason(response.status);
  text += "\r\n";
  for (const auto& field : response.headers) {
    auto name = field.name();
    if (name == bhttp::field::date || name == bhttp::field::content_length) continue;
    if (name == bhttp::field::connection && !connection.empty()) continue;
    if (name == bhttp::field::transfer_encoding && streamed) continue;
    text += field.name_string();
    text += ": ";
    text += field.value();
    text += "\r\n";
  }
  text += "Date: ";
  text += httpDateNow();
  text += "\r\n";
  if (!connection.empty()) {
    text += "Connection: ";
    text += connection;
    text += "\r\n";
  }
  if (streamed) {
    if (streamChunked_) text += "Transfer-Encoding: chunked\r\n";
  } else if (!bodyless(response.status)) {
    auto [lengthEnd, ignore] = std::to_chars(number, number + sizeof number, response.bodySize());
    text += "Content-Length: ";
    text.append(number, lengthEnd);
    text += "\r\n";
  }
  text += "\r\n";
}

// Reads the small file slices of the body into inline_, one after the other.
error_code WireWriter::readInlineSlices(const Response& response) {
  std::size_t inlineBytes = 0;
  for (const auto& piece : response.body)
    if (const auto* slice = inlineSlice(piece))
      inlineBytes += static_cast<std::size_t>(slice->length);
  error_code readError;
  inline_.resize_and_overwrite(inlineBytes, [&](char* out, std::size_t) {
    std::size_t done = 0;
    for (const auto& piece : response.body) {
      const auto* slice = inlineSlice(piece);
      if (!slice) continue;
      auto length = static_cast<std::size_t>(slice->length);
      auto got = core::readAt(slice->fd->get(), {out + done, length}, slice->offset);
      if (!got || *got < length) {
        // A file that shrank cannot keep the promised length.
        readError = got ? errnoCode(EIO) : fromCore(got.error());
        return std::size_t{0};
      }
      done += static_cast<std::size_t>(slice->length);
    }
    return done;
  });
  return readError;
}

asio::awaitable<error_code> WireWriter::send(Response& response, Framing framing, bool headOnly) {
  if (bodyless(response.status)) response.body.clear();
  headText(response, framing, false);
  if (headOnly) {
    const std::array<asio::const_buffer, 1> buffers{asio::buffer(head_)};
    co_return co_await writeAll(buffers);
  }

  // Small file slices join the head in one write.
  struct ReleaseLargeInline {
    std::string& text;
    ~ReleaseLargeInline() {
      if (text.capacity() > limits::kKeepInlineBytes) std::string().swap(text);
    }
  } release{inline_};
  if (auto readError = readInlineSlices(response)) co_return readError;

  // The head, the texts and the small slices go out in gathered writes; large slices with
  // sendfile.
  auto& pending = pending_;
  pending.clear();
  pending.push_back(asio::buffer(head_));
  std::size_t inlineAt = 0;
  for (const auto& piece : response.body) {
    // Bytes in memory go into the gathered write; large slices (`slice` set) go with sendfile.
    asio::const_buffer bytes;
    const FileSlice* slice = nullptr;
    if (const auto* text = std::get_if<std::string>(&piece)) {
      bytes = asio::buffer(*text);
    } else if (const auto* shared = std::get_if<SharedBytes>(&piece)) {
      bytes = asio::buffer(shared->view());
    } else if (const auto* small = inlineSlice(piece)) {
      bytes = asio::buffer(inline_.data() + inlineAt, static_cast<std::size_t>(small->length));
      inlineAt += static_cast<std::size_t>(small->length);
    } else {
      slice = &std::get<FileSlice>(piece);
    }
    if (!slice && pending.size() < kMaxGather) {
      pending.push_back(bytes);
      continue;
    }
    if (!pending.empty()) {
      if (auto ec = co_await writeAll(pending)) co_return ec;
      pending.clear();
    }
    if (!slice) {
      pending.push_back(bytes);
    } else if (auto ec = co_await sendFileSlice(*slice)) {
      co_return ec;
    }
  }
  if (!pending.empty()) co_return co_await writeAll(pending);
  co_return error_code{};
}

asio::awaitable<error_code> WireWriter::beginStream(Response& response, Framing framing,
                                                    bool headOnly) {
  streamChunked_ = !framing.http10;
  streamOpen_ = !headOnly;
  headText(response, framing, true);
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(head_)};
  error_code ec = co_await writeAll(buffers);
  if (ec) streamOpen_ = false;
  co_return ec;
}

asio::awaitable<error_code> WireWriter::writeStream(std::span<const char> piece) {
  if (!streamOpen_) co_return error_code(asio::error::not_connected);
  if (piece.empty()) co_return error_code{};
  if (!streamChunked_) {
    const std::array<asio::const_buffer, 1> buffers{asio::buffer(piece.data(), piece.size())};
    error_code ec = co_await writeAll(buffers);
    if (ec) streamOpen_ = false;
    co_return ec;
  }
  char size[24];
  int len = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(size, static_cast<std::size_t>(len)),
                                                  asio::buffer(piece.data(), piece.size()),
                                                  asio::buffer("\r\n", 2)};
  error_code ec = co_await writeAll(buffers);
  if (ec) streamOpen_ = false;
  co_return ec;
}

asio::awaitable<error_code> WireWriter::endStream() {
  if (!streamOpen_) co_return error_code{};
  streamOpen_ = false;
  if (!streamChunked_) co_return error_code{};
  const std::array<asio::const_buffer, 1> buffers{asio::buffer("0\r\n\r\n", 5)};
  co_return co_await writeAll(buffers);
}

}  // namespace vexo::http
