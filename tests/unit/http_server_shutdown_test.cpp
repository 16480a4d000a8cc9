// Stopping the HTTP core: what idle connections, answers under way and connections that outlast
// the grace period see, over a real loopback listener.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "loopback_client.hpp"

namespace {

using namespace vexo::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// "/slow" answers once the test lets it; anything else at once.
std::atomic<bool> releaseSlow{false};

asio::awaitable<void> handler(Exchange& ex) {
  if (ex.path() == "/slow") {
    asio::steady_timer timer(ex.executor());
    while (!releaseSlow) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  ex.response().set("Content-Type", "text/plain");
  ex.response().setBody("done");
}

class HttpServerShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    releaseSlow = false;
    asio::io_context* contexts[] = {&io_};
    auto acceptors = listenTcp4(contexts, 0);
    ASSERT_TRUE(acceptors);
    port_ = acceptors->front().local_endpoint().port();
    server_ = std::make_unique<HttpServer>(std::vector<asio::io_context*>{&io_}, handler,
                                           vexo::ServerLimits{});
    asio::co_spawn(io_, server_->serve(std::move(*acceptors)),
                   [this](std::exception_ptr, error_code ec) { served_.set_value(ec); });
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    releaseSlow = true;
    thread_.join();  // returns only once the server left nothing behind on the context
  }

  void stop(std::chrono::milliseconds grace) {
    asio::co_spawn(io_, server_->shutdown(grace), [this](std::exception_ptr) { stopped_ = true; });
  }

  int connectClient() { return vexo::testing::connectLoopback(port_, std::chrono::seconds(3)); }

  static void send(int fd, const std::string& data) {
    ASSERT_EQ(vexo::testing::sendBytes(fd, data.data(), data.size()), long(data.size()));
  }

  // Reads until `enough` is in the text, the server closes, or the read times out.
  static std::string read(int fd, bool* closed, std::string_view enough = {}) {
    std::string out;
    char buf[4096];
    *closed = false;
    for (;;) {
      if (!enough.empty() && out.find(enough) != std::string::npos) break;
      long n = vexo::testing::receive(fd, buf, sizeof buf);
      if (n == 0) *closed = true;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  asio::io_context io_;
  std::unique_ptr<HttpServer> server_;
  std::promise<error_code> served_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
  unsigned short port_ = 0;
};

TEST_F(HttpServerShutdownTest, IdleConnectionsEndAtOnceAndAnAnswerUnderWayFinishesWithClose) {
  int idle = connectClient();
  int used = connectClient();
  int busy = connectClient();
  bool closed = false;
  send(used, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(read(used, &closed, "done").find("done"), std::string::npos);
  send(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);  // the request reaches its handler

  stop(std::chrono::hours(1));  // no cut-off here: whatever ends, ends on its own
  // Neither the fresh connection nor the kept-alive one had begun a request: both end unanswered.
  EXPECT_EQ(read(idle, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(read(used, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(stopped_);

  releaseSlow = true;
  std::string answer = read(busy, &closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ndone")) << answer;
  EXPECT_TRUE(closed);
  EXPECT_FALSE(served_.get_future().get());  // serving ended without a failure
  for (int fd : {idle, used, busy}) vexo::testing::closeSocket(fd);
}

TEST_F(HttpServerShutdownTest, AConnectionOpenPastTheGraceIsCutOffAndNoneIsAcceptedAfter) {
  int partial = connectClient();
  send(partial, "GET /a HTTP/1.1\r\nHo");  // a request begun: it may finish within the grace
  std::this_thread::sleep_for(50ms);
  stop(100ms);
  bool closed = false;
  EXPECT_EQ(read(partial, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(served_.get_future().get());
  int late = connectClient();
  EXPECT_EQ(late, -1);
  if (late >= 0) vexo::testing::closeSocket(late);
  vexo::testing::closeSocket(partial);
}

}  // namespace
