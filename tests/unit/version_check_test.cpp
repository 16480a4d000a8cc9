/*
 * Tests version comparison, the HTTP fetch of the latest version text, and the shared copy of that
 * text. The fetch tests talk to a small server on the loopback address, which runs on its own
 * thread, records each request it could read and sends back whatever text the test supplies.
 * Replies are raw HTTP, so redirects, truncated bodies and oversized ones can be produced at will.
 */
#include "server/version_check.hpp"
#include "core/latest_version.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <thread>

#include "core/settings.hpp"

namespace vexo::server {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Parts compare as numbers, so 1.10 is above 1.9, and a missing minor part counts as 0. A part
// with stray characters counts as 0 too, which makes "1.1\n" equal to "1.0". Values beyond 32 bits
// stop at the limit: 99999999999 equals 2147483647.
TEST(VersionCheck, CompareVerReadsMajorAndMinorAsNumbers) {
  struct Case {
    const char* left;
    const char* right;
    int result;
  } cases[] = {
      {"1.1", "1.0", 1},
      {"1.0", "1.0", 0},
      {"0.9", "1.0", -1},
      {"1.10", "1.9", 1},
      {"2", "1.0", 1},
      {"1", "1.0", 0},
      {"1.0.1", "1.0", -1},
      {"", "1.0", -1},
      {"1.1\n", "1.0", 0},
      {"beta.1", "1.0", -1},
      {"+1.+1", "1.0", 1},
      {"-1.5", "0.0", -1},
      {"1. 1", "1.0", 0},
      {"1.", "1.0", 0},
      {"99999999999.0", "2147483647.0", 0},
      {"-99999999999", "-2147483648", 0},
      {"0.0.0", "0.0", 0},
      {"1.0", "0.9", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::compareVer(c.left, c.right), c.result) << c.left << " vs " << c.right;
}

// A loopback server that answers each request through `answer` until stopped.
class FakeEndpoint {
 public:
  using Answer = std::function<std::string(const bhttp::request<bhttp::string_body>&)>;

  // Port 0 lets the system pick a free port. The acceptor already listens before the thread
  // starts, so a client may connect as soon as the constructor returns.
  explicit FakeEndpoint(Answer answer) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      while (true) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        boost::beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> request;
        bhttp::read(socket, buffer, request, ec);
        if (ec) continue;
        // Recorded before the answer goes out, so a test that has received its reply finds the
        // request in the list.
        targets.push_back(std::string(request.target()));
        hosts.push_back(std::string(request[bhttp::field::host]));
        // A client may hang up before taking the whole answer. With `ec` that is ignored; an
        // exception leaving the thread would end the process.
        asio::write(socket, asio::buffer(answer(request)), ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~FakeEndpoint() {
    // The flag must be set before the connection is made: the connection wakes the blocked accept,
    // and the thread then sees the flag and returns. The other way round it could go back to
    // waiting, and the join would hang.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string host() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  std::vector<std::string> targets, hosts;

 private:
  // Declared before the acceptor, which is built on it. It is never run, as all calls here block.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Each line in `headers` must bring its own line end, since the Connection header follows
// directly.
std::string reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "Connection: close\r\n\r\n" + body;
}

TEST(VersionCheck, FetchFollowsRedirectsAndKeepsTheBodyAsItIs) {
  // The port is known only once the endpoint exists, so the handler captures this by reference and
  // it is filled in before the first request.
  std::string self;
  FakeEndpoint endpoint([&self](const auto& request) {
    auto target = std::string(request.target());
    if (target == "/vexo/api/curver")
      return reply("302 Found", "Location: /moved/twice\r\n", "go away");
    if (target == "/moved/twice")
      return reply("301 Moved Permanently", "Location: http://" + self + "/final\r\n", "");
    // The error status is deliberate: the body is returned whatever the status, with its spaces
    // and line end.
    return reply("404 Not Found", "Content-Type: text/html\r\n", " 1.1\n");
  });
  self = endpoint.host();
  settings().makerHost = endpoint.host();
  EXPECT_EQ(getLatestVerFromServer(), " 1.1\n");
  EXPECT_EQ(endpoint.targets,
            (std::vector<std::string>{"/vexo/api/curver", "/moved/twice", "/final"}));
  EXPECT_EQ(endpoint.hosts.front(), endpoint.host());
}

TEST(VersionCheck, FailuresGiveTheEmptyText) {
  // Every target redirects again, so the fetch ends only if the client gives up by itself.
  FakeEndpoint loop([](const auto&) { return reply("302 Found", "Location: /again\r\n", ""); });
  EXPECT_EQ(fetchText("http://" + loop.host() + "/start"), "");

  // A body cut short by the peer: what arrived is kept.
  FakeEndpoint cut(
      [](const auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n1.2"); });
  // Ten bytes were promised and three came.
  EXPECT_EQ(fetchText("http://" + cut.host() + "/"), "1.2");

  // A body longer than any version text is none, whether its length is declared or not; the
  // client stops reading there.
  const std::string huge = "1.1" + std::string(2 << 20, ' ');
  FakeEndpoint declared([&](const auto&) { return reply("200 OK", "", huge); });
  EXPECT_EQ(fetchText("http://" + declared.host() + "/"), "");
  FakeEndpoint chunked([&](const auto&) {
    std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 400 is 1024 bytes, so 64 chunks make 64 KiB with no length
    // declared up front.
    for (int i = 0; i < 64; ++i) answer += "400\r\n" + std::string(0x400, '9') + "\r\n";
    return answer + "0\r\n\r\n";
  });
  EXPECT_EQ(fetchText("http://" + chunked.host() + "/"), "");
  // A body of exactly the limit is still accepted whole.
  const std::string longest(kMaxVersionBodyBytes, '7');
  FakeEndpoint full([&](const auto&) { return reply("200 OK", "", longest); });
  EXPECT_EQ(fetchText("http://" + full.host() + "/"), longest);

  // Nothing listens on a port just freed.
  std::string closed;
  {
    // Leaving the block joins the thread and closes the acceptor, while `closed` keeps the
    // address.
    FakeEndpoint gone([](const auto&) { return std::string(); });
    closed = gone.host();
  }
  EXPECT_EQ(fetchText("http://" + closed + "/vexo/api/curver"), "");
  EXPECT_EQ(fetchText("https://" + closed + "/"), "");
}

TEST(VersionCheck, LatestVersionIsReplacedWholeAndSharedNotCopied) {
  core::setLatestVersion("1.1");
  const auto first = core::latestVersion();
  EXPECT_EQ(*first, "1.1");
  // Equal pointers show that both calls hand out the same string object.
  EXPECT_EQ(core::latestVersion().get(), first.get());
  core::setLatestVersion("");
  EXPECT_EQ(*core::latestVersion(), "");
  EXPECT_EQ(*first, "1.1");  // a reader keeps the text it took
}

}  // namespace
}  // namespace vexo::server
