// The platform's half of writing to the wire on Windows: gathered writes with WSASend, file slices
// with TransmitFile, which the kernel feeds from the file's cache.
#include <winsock2.h>
// winsock2.h first: mswsock.h and mstcpip.h need its types.
#include <io.h>
#include <mstcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <cerrno>

#include "http/error_code.hpp"
#include "http/wire_writer.hpp"

namespace vexo::http {

namespace {

using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Client editions of Windows run at most two TransmitFile calls at a time, system-wide, and queue
// the rest: a call that waits on a slow reader would hold back every other download. So a file
// goes out in pieces about the size of what the socket buffers for the connection (its ideal send
// backlog), each started once the socket has room, so that a call finishes soon and a stalled
// peer waits for room without holding one of the two.
#ifndef SIO_IDEAL_SEND_BACKLOG_QUERY  // Windows' ws2def.h has it, mingw-w64's not yet
#define SIO_IDEAL_SEND_BACKLOG_QUERY _IOR('t', 123, ULONG)
#endif
constexpr std::uint64_t kMinTransmitPiece = 256 * 1024;
constexpr std::uint64_t kMaxTransmitPiece = 4 * 1024 * 1024;

std::uint64_t transmitPiece(SOCKET socket) {
  ULONG backlog = 0;
  DWORD got = 0;
  if (::WSAIoctl(socket, SIO_IDEAL_SEND_BACKLOG_QUERY, nullptr, 0, &backlog, sizeof backlog, &got,
                 nullptr, nullptr) != 0)
    return kMinTransmitPiece;
  return std::clamp<std::uint64_t>(backlog, kMinTransmitPiece, kMaxTransmitPiece);
}

error_code windowsCode(DWORD value) {
  return error_code(static_cast<int>(value), asio::error::get_system_category());
}

}  // namespace

std::expected<std::size_t, error_code> WireWriter::sendNow(
    std::span<const asio::const_buffer> buffers) {
  std::array<WSABUF, kMaxGather> pieces;
  DWORD count = 0;
  for (const auto& buffer : buffers) {
    if (count == pieces.size()) break;  // the caller sends the rest
    if (buffer.size() == 0) continue;
    // WSABUF lengths are 32 bits; a larger buffer goes in parts, like a short write.
    auto length = static_cast<ULONG>(std::min<std::size_t>(buffer.size(), 1u << 30));
    pieces[count++] = {length, static_cast<CHAR*>(const_cast<void*>(buffer.data()))};
    if (length < buffer.size()) break;
  }
  if (count == 0) return 0;
  error_code ec;
  if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
  if (ec) return std::unexpected(ec);
  DWORD sent = 0;
  if (::WSASend(socket_.native_handle(), pieces.data(), count, &sent, 0, nullptr, nullptr) == 0)
    return static_cast<std::size_t>(sent);
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return 0;
  return std::unexpected(windowsCode(static_cast<DWORD>(error)));
}

asio::awaitable<error_code> WireWriter::sendFileSlice(const FileSlice& slice) {
  const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(slice.fd->get()));
  if (file == INVALID_HANDLE_VALUE) co_return errnoCode(EBADF);
  const SOCKET socket = socket_.native_handle();
  const std::uint64_t piece = transmitPiece(socket);
  std::uint64_t offset = slice.offset;
  std::uint64_t remaining = slice.length;
  while (remaining > 0) {
    waits_.beginWrite(progressTimeout_);
    auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_write, kAwait);
    waits_.end(true);
    if (waits_.timedOut()) co_return error_code(asio::error::timed_out);
    if (waitError) co_return waitError;

    const auto want = static_cast<DWORD>(std::min(remaining, piece));
    auto transmit = [executor = socket_.get_executor(), socket, file, offset, want](auto handler) {
      asio::windows::overlapped_ptr operation(executor, std::move(handler));
      operation.get()->Offset = static_cast<DWORD>(offset);
      operation.get()->OffsetHigh = static_cast<DWORD>(offset >> 32);
      BOOL done = ::TransmitFile(socket, file, want, 0, operation.get(), nullptr, 0);
      DWORD error = ::GetLastError();
      if (!done && error != ERROR_IO_PENDING)
        operation.complete(windowsCode(error), 0);
      else
        operation.release();  // the completion port reports it
    };
    waits_.beginWrite(progressTimeout_);
    auto [ec, sent] =
        co_await asio::async_initiate<decltype(kAwait), void(error_code, std::size_t)>(transmit,
                                                                                       kAwait);
    waits_.end(sent > 0);
    if (waits_.timedOut()) co_return error_code(asio::error::timed_out);
    if (ec) co_return ec;
    // Nothing sent from a slice that has bytes left: the file shrank under us, and the promised
    // length cannot be kept.
    if (sent == 0) co_return errnoCode(EIO);
    offset += sent;
    remaining -= std::min<std::uint64_t>(sent, remaining);
  }
  co_return error_code{};
}

}  // namespace vexo::http
