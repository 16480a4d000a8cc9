#include "http/peer_watch.hpp"

#include <winsock2.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

namespace vexo::http {

namespace {

// How often a watch asks whether its peer has gone. Watches are few (requests that wait before
// their body, such as a throttled login), and each look is one call that does not wait.
constexpr auto kLookPeriod = std::chrono::milliseconds(100);

// WSAPoll reports a connection closed or reset by the peer as POLLHUP (or POLLERR) even while
// unread bytes wait, which is what tells a client that left from one that merely sent more; a
// socket that is no longer open reads as gone.
bool hasLeft(SOCKET socket) {
  WSAPOLLFD probe{};
  probe.fd = socket;
  probe.events = POLLRDNORM;
  int ready = ::WSAPoll(&probe, 1, 0);
  if (ready < 0) return true;
  return ready > 0 && (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

PeerWatch::~PeerWatch() = default;

std::shared_ptr<PeerWatch> PeerWatch::start(asio::ip::tcp::socket& socket,
                                            std::function<void()> onLeave) {
  std::shared_ptr<PeerWatch> watch(new PeerWatch(socket.get_executor(), std::move(onLeave)));
  watch->socket_ = socket.native_handle();
  // A peer that left before the watch began is reported at once.
  if (hasLeft(watch->socket_)) {
    watch->fire();
    return watch;
  }
  watch->lookAgain();
  return watch;
}

void PeerWatch::lookAgain() {
  poller_.expires_after(kLookPeriod);
  poller_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || ec || !self->onLeave_) return;
    if (hasLeft(self->socket_))
      self->leave();
    else
      self->lookAgain();
  });
}

bool peerHasLeft(asio::ip::tcp::socket& socket) {
  return hasLeft(socket.native_handle());
}

}  // namespace vexo::http
