/*
 * Reads the socket's unacknowledged byte count with SIOCOUTQ; -1 leaves write deadlines
 * unextended.
 */
#include "http/peer_waits.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace vexo::http {

std::int64_t PeerWaits::untakenBytes() const {
  int bytes = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &bytes) != 0) return -1;
  return bytes;
}

}  // namespace vexo::http
