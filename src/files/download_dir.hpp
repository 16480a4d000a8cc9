#pragma once
#include <boost/asio/awaitable.hpp>

#include "http/exchange.hpp"

// Sending a directory as a ZIP archive that a producer on a bounded pool builds into an unnamed
// temporary file while the request's coroutine sends the same file as it grows.
namespace vexo::files {

// GET /downloaddir/:filename
boost::asio::awaitable<void> downloadDir(http::Exchange& ex);

}  // namespace vexo::files
