#pragma once
#include <chrono>

#include "core/socket_headers.hpp"
#ifndef _WIN32
#include <sys/time.h>
#include <unistd.h>
#endif

namespace vexo::testing {

// A blocking client socket connected to 127.0.0.1:`port`, whose reads give up after `readTimeout`
// so that a server that never answers fails the test instead of hanging it; -1 when the
// connection is refused. On Windows the socket's handle, which fits an int.
inline int connectLoopback(unsigned short port,
                           std::chrono::seconds readTimeout = std::chrono::seconds(2)) {
  auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(fd);
    return -1;
  }
  DWORD ms = static_cast<DWORD>(readTimeout.count() * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  return static_cast<int>(fd);
#else
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{static_cast<time_t>(readTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
#endif
}

// The few socket calls the tests make whose spelling differs on Windows.
#ifdef _WIN32
inline void closeSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline void shutdownSending(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_SEND); }
inline long sendBytes(int fd, const char* data, std::size_t size) {
  return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}
inline long receive(int fd, char* into, std::size_t size) {
  return ::recv(static_cast<SOCKET>(fd), into, static_cast<int>(size), 0);
}
// What has arrived, without waiting: -1 when nothing has.
inline long receiveNow(int fd, char* into, std::size_t size) {
  u_long waiting = 0;
  if (::ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &waiting) != 0 || waiting == 0) return -1;
  return receive(fd, into, size);
}
#else
inline void closeSocket(int fd) { ::close(fd); }
inline void shutdownSending(int fd) { ::shutdown(fd, SHUT_WR); }
inline long sendBytes(int fd, const char* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}
inline long receive(int fd, char* into, std::size_t size) { return ::recv(fd, into, size, 0); }
inline long receiveNow(int fd, char* into, std::size_t size) {
  return ::recv(fd, into, size, MSG_DONTWAIT);
}
#endif

}  // namespace vexo::testing
