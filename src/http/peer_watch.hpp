#pragma once
#include <boost/asio/ip/tcp.hpp>
#ifdef _WIN32
#include <boost/asio/steady_timer.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <functional>
#include <memory>

// Noticing, without reading a byte, that the client of a request has gone: the kernel tells a
// peer that closed or reset the connection apart from one that merely sent more (EPOLLRDHUP on
// Linux, POLLHUP from WSAPoll on Windows), which a wait for readability cannot while unread bytes
// are waiting. peer_watch_posix.cpp, peer_watch_windows.cpp.
namespace vexo::http {

namespace asio = boost::asio;

class PeerWatch : public std::enable_shared_from_this<PeerWatch> {
 public:
  // Watches `socket`: `onLeave` runs on the socket's executor once the peer has closed or reset
  // the connection, or fire() was called; at most once, and never after the watch is gone. Null
  // when the system has no descriptor left for it.
  static std::shared_ptr<PeerWatch> start(asio::ip::tcp::socket& socket,
                                          std::function<void()> onLeave);
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Runs onLeave soon, as if the peer had gone: the connection is to end.
  void fire();

 private:
  PeerWatch(asio::any_io_executor executor, std::function<void()> onLeave);
  void leave();

#ifdef _WIN32
  // Windows has no readiness wait for a hang-up alone: the socket is asked a few times a second.
  void lookAgain();
  asio::steady_timer poller_;
  asio::detail::socket_type socket_ = asio::detail::invalid_socket;
#else
  asio::posix::stream_descriptor poller_;  // an epoll set holding the socket alone
#endif
  std::function<void()> onLeave_;
};

// The same asked once, without waiting: whether the peer of `socket` has closed or reset it.
bool peerHasLeft(asio::ip::tcp::socket& socket);

}  // namespace vexo::http
