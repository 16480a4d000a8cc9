#include "http/peer_watch.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <utility>

namespace vexo::http {

PeerWatch::~PeerWatch() {
  boost::system::error_code ignored;
  poller_.close(ignored);  // also drops the socket from the set
}

std::shared_ptr<PeerWatch> PeerWatch::start(asio::ip::tcp::socket& socket,
                                            std::function<void()> onLeave) {
  int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return nullptr;
  // Level-triggered: a peer that left before the watch began is reported at once. Hang-ups and
  // errors are always reported; unread data is not asked about.
  epoll_event interest{};
  interest.events = EPOLLRDHUP;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, socket.native_handle(), &interest) != 0) {
    ::close(set);
    return nullptr;
  }
  std::shared_ptr<PeerWatch> watch(new PeerWatch(socket.get_executor(), std::move(onLeave)));
  boost::system::error_code ec;
  watch->poller_.assign(set, ec);
  if (ec) {
    ::close(set);
    return nullptr;
  }
  watch->poller_.async_wait(asio::posix::stream_descriptor::wait_read,
                            [weak = watch->weak_from_this()](boost::system::error_code ec) {
                              if (auto self = weak.lock(); self && !ec) self->leave();
                            });
  return watch;
}

bool peerHasLeft(asio::ip::tcp::socket& socket) {
  pollfd probe{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace vexo::http
