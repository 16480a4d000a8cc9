// The HTTP core in-process: a real listener on loopback, handlers written for each case, and a
// raw socket client, so that framing, body streaming and error paths are seen byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/limits.hpp"
#include "http/content_sniffer.hpp"
#include "http/memory_budget.hpp"
#include "http/server.hpp"
#include "loopback_client.hpp"

namespace {

using namespace vexo::http;
namespace asio = boost::asio;

std::atomic<int> streamedPieces{-1};

// Echoes what a handler saw, reads bodies, streams, or fails, chosen by the path.
asio::awaitable<void> testHandler(Exchange& ex) {
  auto& res = ex.response();
  const auto& path = ex.path();
  if (path == "/echo") {
    std::string body;
    std::array<char, 7> buf;  // small on purpose: many reads per body
    for (;;) {
      auto got = co_await ex.readBody(buf);
      if (!got) {
        res.setBody("read failed");
        co_return;
      }
      if (*got == 0) break;
      body.append(buf.data(), *got);
    }
    res.set("Content-Type", "text/plain");
    res.setBody("got " + std::to_string(body.size()) + ":" + body);
  } else if (path == "/stream") {
    res.set("Content-Type", "application/octet-stream");
    co_await ex.beginStream();
    for (std::string piece : {"alpha", "beta", "gamma"}) co_await ex.writeStream(piece);
  } else if (path == "/refuse") {
    // What a form reader does with a body it will not read; the handler still answers.
    ex.refuse(stock::payloadTooLarge);
    res.setBody("handler's own answer");
  } else if (path == "/stream-count") {
    // Streams until a write fails; the body says how many pieces went out.
    co_await ex.beginStream();
    int written = 0;
    const std::string piece = "piece";
    while (written < 1000) {
      if (co_await ex.writeStream(piece)) break;
      ++written;
    }
    streamedPieces = written;
  } else if (path == "/throw") {
    throw std::runtime_error("boom");
  } else if (path == "/sniff") {
    // The connection writes what it is given: the handler names the type it sniffed.
    const std::string body = "<!DOCTYPE html><p>x</p>";
    res.set("Content-Type", std::string(detectContentType(body)));
    res.setBody(body);
  } else {
    res.set("Content-Type", "text/plain");
    res.setBody("path=" + path + " query=" + ex.rawQuery());
  }
  co_return;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::io_context* contexts[] = {&io_};
    auto acceptors = listenTcp4(contexts, 0);
    ASSERT_TRUE(acceptors);
    port_ = acceptors->front().local_endpoint().port();
    server_ = std::make_unique<HttpServer>(std::vector<asio::io_context*>{&io_}, testHandler,
                                           vexo::ServerLimits{});
    asio::co_spawn(io_, server_->serve(std::move(*acceptors)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
  }

  int connectClient() {
    int fd = vexo::testing::connectLoopback(port_);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // Sends `request` and reads until the server closes (or the read times out); `closed` tells
  // which.
  std::string exchange(const std::string& request, bool* closed = nullptr, int fd = -1) {
    bool own = fd < 0;
    if (own) fd = connectClient();
    sendAll(fd, request);
    std::string out;
    char buf[65536];
    bool gotEof = false;
    for (;;) {
      long n = vexo::testing::receive(fd, buf, sizeof buf);
      if (n == 0) {
        gotEof = true;
        break;
      }
      if (n < 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = gotEof;
    if (own) vexo::testing::closeSocket(fd);
    return out;
  }

  static void sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      long n = vexo::testing::sendBytes(fd, data.data() + done, data.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  asio::io_context io_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// Each worker has its own socket on the port; a second server on the port fails to start, even one
// that would share the port like ours (its connections would otherwise be split between the two).
// Another program's listener on a port the system picks, which asks to share it (SO_REUSEPORT on
// Linux; SO_REUSEADDR, which takes ports on Windows); its port, or 0.
unsigned short otherProgramListens(int& other) {
  other = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
  int yes = 1;
#ifdef _WIN32
  ::setsockopt(static_cast<SOCKET>(other), SOL_SOCKET, SO_REUSEADDR,
               reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(other, 8) != 0)
    return 0;
  socklen_t length = sizeof address;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

#ifdef _WIN32
// Windows: one socket for the port's exclusive use, which no other socket can join or take.
TEST(ListenTcp4Test, OneExclusiveSocketIsTheOnlyListener) {
  asio::io_context first, second;
  asio::io_context* both[] = {&first, &second};
  asio::io_context* one[] = {&first};
  auto group = listenTcp4(both, 0);
  ASSERT_TRUE(group);
  ASSERT_EQ(group->size(), 1u);
  const unsigned short port = group->front().local_endpoint().port();
  EXPECT_FALSE(listenTcp4(one, port));
  // Not even a socket that asks to reuse the address takes it.
  SOCKET thief = ::socket(AF_INET, SOCK_STREAM, 0);
  BOOL yes = TRUE;
  ::setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_NE(::bind(thief, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::closesocket(thief);
  group->clear();
  EXPECT_TRUE(listenTcp4(one, port));

  int other = -1;
  const unsigned short taken = otherProgramListens(other);
  ASSERT_NE(taken, 0);
  EXPECT_FALSE(listenTcp4(both, taken));
  vexo::testing::closeSocket(other);
  EXPECT_FALSE(listenTcp4(one, 70000));
}
#else
TEST(ListenTcp4Test, OneSocketPerContextAndTheGroupIsTheOnlyListener) {
  asio::io_context first, second;
  asio::io_context* both[] = {&first, &second};
  asio::io_context* one[] = {&first};
  auto group = listenTcp4(both, 0);
  ASSERT_TRUE(group);
  ASSERT_EQ(group->size(), 2u);
  const unsigned short port = group->front().local_endpoint().port();
  EXPECT_EQ(group->back().local_endpoint().port(), port);
  EXPECT_FALSE(listenTcp4(one, port));
  group->clear();
  EXPECT_TRUE(listenTcp4(one, port));

  // Another program's listener that allows sharing the port.
  int other = -1;
  const unsigned short taken = otherProgramListens(other);
  ASSERT_NE(taken, 0);
  EXPECT_FALSE(listenTcp4(both, taken));
  vexo::testing::closeSocket(other);
  EXPECT_FALSE(listenTcp4(one, 70000));
}
#endif

// With two workers every connection is served, by whichever worker the listener gives it to; on
// Windows, where one socket accepts for both, the connections go to the workers in turn.
TEST(HttpServerWorkersTest, EveryConnectionIsServedByOneOfTheWorkers) {
  asio::io_context first(1), second(1);
  asio::io_context* both[] = {&first, &second};
  auto acceptors = listenTcp4(both, 0);
  ASSERT_TRUE(acceptors);
  const unsigned short port = acceptors->front().local_endpoint().port();
  std::mutex mutex;
  std::set<std::thread::id> servers;
  HttpServer server(
      {&first, &second},
      [&](Exchange& ex) -> asio::awaitable<void> {
        {
          std::lock_guard lock(mutex);
          servers.insert(std::this_thread::get_id());
        }
        ex.response().setBody("served");
        co_return;
      },
      vexo::ServerLimits{});
  asio::co_spawn(first, server.serve(std::move(*acceptors)), asio::detached);
  auto keepSecond = asio::make_work_guard(second);
  std::thread one([&] { first.run(); }), two([&] { second.run(); });
  for (int i = 0; i < 6; ++i) {
    int fd = vexo::testing::connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    vexo::testing::sendBytes(fd, request.data(), request.size());
    std::string answer;
    char buf[4096];
    for (long n; (n = vexo::testing::receive(fd, buf, sizeof buf)) > 0;)
      answer.append(buf, static_cast<std::size_t>(n));
    vexo::testing::closeSocket(fd);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nserved")) << answer;
  }
#ifdef _WIN32
  EXPECT_EQ(servers.size(), 2u);
#endif
  first.stop();
  second.stop();
  one.join();
  two.join();
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  bool closed = false;
  auto out = exchange(
      "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "GET /b%20c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
      &closed);
  auto first = out.find("path=/a query=x=1");
  auto second = out.find("got 5:hello");
  auto third = out.find("path=/b c query=");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_TRUE(closed);
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(HttpServerTest, ChunkedRequestBodyIsStreamedToTheHandler) {
  auto out = exchange(
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "4\r\nWiki\r\n6\r\npedia \r\nE\r\nin \r\n\r\nchunks.\r\n0\r\n\r\n");
  EXPECT_NE(out.find("got 24:Wikipedia in \r\n\r\nchunks."), std::string::npos) << out;
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  int fd = connectClient();
  sendAll(fd,
          "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
          "Connection: close\r\n\r\n");
  char buf[256];
  long n = vexo::testing::receive(fd, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  auto out = exchange("abc", nullptr, fd);
  vexo::testing::closeSocket(fd);
  EXPECT_EQ(statusLine(out), "HTTP/1.1 200 OK");
  EXPECT_NE(out.find("got 3:abc"), std::string::npos);
}

TEST_F(HttpServerTest, MalformedAndAmbiguousRequestsGet400AndTheConnectionCloses) {
  const char* cases[] = {
      "NOT HTTP AT ALL\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: "
      "chunked\r\n\r\n0\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: "
      "3\r\n\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXX0\r\n\r\n",
      "GET /bad%zzescape HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /nul%00byte HTTP/1.1\r\nHost: h\r\n\r\n",
  };
  for (const char* request : cases) {
    bool closed = false;
    auto out = exchange(request, &closed);
    EXPECT_EQ(statusLine(out), "HTTP/1.1 400 Bad Request") << request;
    EXPECT_TRUE(closed) << request;
    // Nothing after the refusal is read as a second request.
    EXPECT_EQ(out.find("HTTP/1.1", 5), std::string::npos) << request;
  }
}

TEST_F(HttpServerTest, HeadsArrivingInPiecesAreServedAndHeadsCutShortEndTheConnection) {
  // A head larger than the first read, sent in three pieces with pauses, then a second request.
  int fd = connectClient();
  const std::string cookie(8000, 'c');
  for (std::string piece : {std::string("GET /pie"), "ces HTTP/1.1\r\nHost: h\r\nCookie: " + cookie,
                            std::string("\r\n\r\n")}) {
    sendAll(fd, piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  bool closed = false;
  auto out = exchange("GET /again HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", &closed, fd);
  vexo::testing::closeSocket(fd);
  EXPECT_EQ(statusLine(out), "HTTP/1.1 200 OK") << out;
  EXPECT_NE(out.find("path=/pieces query="), std::string::npos) << out;
  EXPECT_NE(out.find("path=/again query="), std::string::npos) << out;
  EXPECT_TRUE(closed);

  // A client that stops sending before a head is complete, or before sending anything, is gone:
  // the connection ends without an answer.
  for (const char* sent : {"GET /cut HTTP/1.1\r\nHost:", ""}) {
    fd = connectClient();
    sendAll(fd, sent);
    vexo::testing::shutdownSending(fd);
    out = exchange("", &closed, fd);
    vexo::testing::closeSocket(fd);
    EXPECT_EQ(out, "") << sent;
    EXPECT_TRUE(closed) << sent;
  }
}

TEST_F(HttpServerTest, OversizedHeadGets431) {
  // A whole head over the limit, and one field longer than the header store can keep (64 KiB).
  for (std::size_t size :
       {vexo::limits::kMaxHeadBytes + 10, std::size_t{64 * 1024}, std::size_t{700 * 1024}}) {
    std::string big(size, 'a');
    bool closed = false;
    auto out = exchange("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", &closed);
    EXPECT_EQ(statusLine(out), "HTTP/1.1 431 Request Header Fields Too Large") << size;
    EXPECT_TRUE(closed) << size;
  }
}

// Large unfinished heads share one bound for the whole process: once it is used up, a further
// large head is refused with 503, and what they held goes back when their connections end.
TEST_F(HttpServerTest, LargeHeadsTogetherStayWithinTheProcessBound) {
  const std::size_t each = vexo::limits::kMaxHeadBytes - 64 * 1024;
  const std::size_t count = headMemory().limit() / each + 2;
  const std::string partial = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(each, 'a');
  std::vector<int> fds;
  int refused = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = connectClient();
    fds.push_back(fd);
    sendAll(fd, partial);
  }
  // The server reads the heads while this thread waits; look until a refusal shows.
  for (int round = 0; round < 50 && refused == 0; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int fd : fds) {
      char buf[256];
      long n = vexo::testing::receiveNow(fd, buf, sizeof buf);
      if (n > 0 && statusLine(std::string(buf, static_cast<size_t>(n))) ==
                       "HTTP/1.1 503 Service Unavailable")
        ++refused;
    }
  }
  EXPECT_GE(refused, 1);
  EXPECT_LT(static_cast<std::size_t>(refused), count);
  for (int fd : fds) vexo::testing::closeSocket(fd);
  for (int i = 0; i < 100 && headMemory().left() != headMemory().limit(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(headMemory().left(), headMemory().limit());
}

TEST_F(HttpServerTest, ARefusedBodyOverrulesTheHandlersAnswerAndEndsTheConnection) {
  int fd = connectClient();
  sendAll(fd, "POST /refuse HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde");
  bool closed = false;
  auto out = exchange("", &closed, fd);
  vexo::testing::closeSocket(fd);
  EXPECT_EQ(statusLine(out), "HTTP/1.1 413 Payload Too Large");
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "413 Payload Too Large\n");
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, LargeUnreadBodyClosesInsteadOfDraining) {
  int fd = connectClient();
  sendAll(fd, "POST /ignored HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000000\r\n\r\nsome");
  auto out = exchange("", nullptr, fd);
  vexo::testing::closeSocket(fd);
  EXPECT_EQ(statusLine(out), "HTTP/1.1 200 OK");
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(HttpServerTest, SmallUnreadBodyIsSkippedAndTheConnectionKept) {
  bool closed = false;
  auto out = exchange(
      "POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"
      "POST /second HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /third HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
      &closed);
  EXPECT_NE(out.find("path=/first"), std::string::npos);
  EXPECT_NE(out.find("path=/second"), std::string::npos);
  EXPECT_NE(out.find("path=/third"), std::string::npos) << out;
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, StreamedAnswerIsChunkedForHttp11AndCloseDelimitedForHttp10) {
  auto out11 = exchange("GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out11.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(out11.find("\r\n\r\n5\r\nalpha\r\n4\r\nbeta\r\n5\r\ngamma\r\n0\r\n\r\n"),
            std::string::npos)
      << out11;

  bool closed = false;
  auto out10 = exchange("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", &closed);
  EXPECT_EQ(out10.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(out10.substr(out10.find("\r\n\r\n") + 4), "alphabetagamma");
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, Http10KeepAliveIsHonouredAndPlainHttp10Closes) {
  int fd = connectClient();
  sendAll(fd, "GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  char buf[4096];
  long n = vexo::testing::receive(fd, buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string first(buf, static_cast<size_t>(n));
  EXPECT_NE(first.find("Connection: keep-alive\r\n"), std::string::npos);
  bool closed = false;
  auto second = exchange("GET /two HTTP/1.0\r\n\r\n", &closed, fd);
  vexo::testing::closeSocket(fd);
  EXPECT_NE(second.find("path=/two"), std::string::npos);
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, FailingHandlerClosesItsConnectionOnly) {
  bool closed = false;
  auto out = exchange("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n", &closed);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(closed);
  auto next = exchange("GET /fine HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(next), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, TheHandlersContentTypeGoesOutAndHeadSendsNoBody) {
  auto out = exchange("GET /sniff HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << out;
  auto head = exchange("HEAD /sniff HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 23\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

TEST_F(HttpServerTest, AStreamedAnswerToHeadStopsItsProducerAtTheHead) {
  streamedPieces = -1;
  auto head = exchange(
      "HEAD /stream-count HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(streamedPieces.load(), 0);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n\r\nHTTP/1.1 200 OK"), std::string::npos)
      << head;
  EXPECT_NE(head.find("path=/after"), std::string::npos);
}

}  // namespace
