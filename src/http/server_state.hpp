#pragma once
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "http/server.hpp"

// What the server shares with its connections.
namespace vexo::http {

class Connection;

// One worker context and the connections it runs. The mutex guards the list, which accepting
// threads read to find the connection that has waited longest.
struct WorkerSlot {
  asio::io_context* context;
  std::mutex mutex;
  std::list<Connection*> connections;
  // Touched on the worker's own thread only.
  bool stopping = false;
  asio::ip::tcp::acceptor* acceptor = nullptr;
  asio::steady_timer* sweepTimer = nullptr;
  // Set while the accept loop waits for a connection to end; cancelled when one does.
  asio::steady_timer* roomTimer = nullptr;
};

struct HttpServer::State {
  std::vector<std::unique_ptr<WorkerSlot>> workers;
  Handler handler;
  ServerLimits limits;
  std::shared_ptr<std::atomic<long>> active = std::make_shared<std::atomic<long>>(0);
  // Connections chosen for eviction that have not ended yet: they count as gone already.
  mutable std::atomic<long> evicting{0};
  // Accept loops waiting for a connection to end.
  mutable std::atomic<int> roomWaiters{0};
};

}  // namespace vexo::http
