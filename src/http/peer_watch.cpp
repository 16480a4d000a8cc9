// The parts of PeerWatch that are the same on every platform; how a departure is noticed is in
// peer_watch_posix.cpp and peer_watch_windows.cpp.
#include "http/peer_watch.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace vexo::http {

PeerWatch::PeerWatch(asio::any_io_executor executor, std::function<void()> onLeave)
    : poller_(std::move(executor)), onLeave_(std::move(onLeave)) {}

void PeerWatch::fire() {
  asio::post(poller_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->leave();
  });
}

void PeerWatch::leave() {
  if (auto onLeave = std::exchange(onLeave_, nullptr)) onLeave();
}

}  // namespace vexo::http
