// The platform's half of writing to the wire on Linux: gathered writes with sendmsg, file slices
// with sendfile(2) behind TCP_CORK.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "http/error_code.hpp"
#include "http/wire_writer.hpp"

namespace vexo::http {

namespace {

using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kSendfileChunk = 1 << 30;

// Holds back partial segments while a file goes out, so the kernel sends full ones; the last
// partial segment leaves when the cork is removed.
class TcpCork {
 public:
  explicit TcpCork(int fd) : fd_(fd) { set(1); }
  ~TcpCork() { set(0); }
  TcpCork(const TcpCork&) = delete;
  TcpCork& operator=(const TcpCork&) = delete;

 private:
  void set(int on) { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int fd_;
};

}  // namespace

std::expected<std::size_t, error_code> WireWriter::sendNow(
    std::span<const asio::const_buffer> buffers) {
  const int fd = socket_.native_handle();
  std::array<iovec, kMaxGather> iov;
  std::size_t count = 0;
  for (const auto& buffer : buffers) {
    if (count == iov.size()) break;  // the caller sends the rest
    if (buffer.size() > 0) iov[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return std::unexpected(lastErrnoCode());
}

asio::awaitable<error_code> WireWriter::sendFileSlice(const FileSlice& slice) {
  socket_.native_non_blocking(true);
  TcpCork cork(socket_.native_handle());
  off_t offset = static_cast<off_t>(slice.offset);
  std::uint64_t remaining = slice.length;
  while (remaining > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kSendfileChunk));
    ssize_t sent = ::sendfile(socket_.native_handle(), slice.fd->get(), &offset, want);
    if (sent > 0) {
      remaining -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waits_.beginWrite(progressTimeout_);
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kAwait);
      waits_.end(true);
      if (waits_.timedOut()) co_return error_code(asio::error::timed_out);
      if (ec) co_return ec;
      continue;
    }
    // sendfile returning 0 means the file shrank under us: the promised length cannot be kept.
    co_return errnoCode(sent == 0 ? EIO : errno);
  }
  co_return error_code{};
}

}  // namespace vexo::http
