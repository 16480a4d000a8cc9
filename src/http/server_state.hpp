#pragma once
#include <boost/asio/io_context.hpp>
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
};

struct HttpServer::State {
  std::vector<std::unique_ptr<WorkerSlot>> workers;
  Handler handler;
  ServerLimits limits;
};

}  // namespace vexo::http
