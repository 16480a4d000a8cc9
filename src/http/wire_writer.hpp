#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "http/peer_waits.hpp"

// Writes answers onto a connection's socket: the head as text, bodies in gathered writes with
// small file slices read in, large slices without a copy through the process (sendfile(2) on
// Linux, TransmitFile on Windows: wire_writer_posix.cpp, wire_writer_windows.cpp), and streamed
// bodies in the chunked
// coding or ended by closing. It writes what it is given; every wait on the peer is bounded by
// the connection's no-progress deadline.
namespace vexo::http {

// What the head says about the connection, decided by the request cycle.
struct Framing {
  bool keepAlive = false;
  bool http10 = false;
};

class WireWriter {
 public:
  WireWriter(boost::asio::ip::tcp::socket& socket, PeerWaits& waits,
             std::chrono::milliseconds progressTimeout)
      : socket_(socket), waits_(waits), progressTimeout_(progressTimeout) {}

  // Sends `response` whole, with "Content-Length"; only its head when `headOnly`. A status that
  // carries no body loses the body it was given.
  asio::awaitable<error_code> send(Response& response, Framing framing, bool headOnly);

  // Streamed answers: the head, with the chunked coding for HTTP/1.1 or a body ended by closing
  // for HTTP/1.0, then pieces as they come. With `headOnly` the stream is closed from the start:
  // writing a piece then fails, which stops whatever produces the body.
  asio::awaitable<error_code> beginStream(Response& response, Framing framing, bool headOnly);
  asio::awaitable<error_code> writeStream(std::span<const char> piece);
  asio::awaitable<error_code> endStream();
  bool streamOpen() const { return streamOpen_; }
  void resetStream() { streamChunked_ = streamOpen_ = false; }

  // Sends all of `buffers`.
  asio::awaitable<error_code> writeAll(std::span<const asio::const_buffer> buffers);
  // One try at sending a short answer to a peer that keeps us waiting; it is not waited for.
  void sendBestEffort(std::string_view text);

 private:
  // At most this many buffers go to one gathered write.
  static constexpr std::size_t kMaxGather = 64;

  // Hands as much of `buffers` (the first kMaxGather) to the kernel as the socket takes without
  // waiting; 0 when it has no room.
  std::expected<std::size_t, error_code> sendNow(std::span<const asio::const_buffer> buffers);
  void headText(Response& response, Framing framing, bool streamed);
  error_code readInlineSlices(const Response& response);
  asio::awaitable<error_code> sendFileSlice(const FileSlice& slice);

  boost::asio::ip::tcp::socket& socket_;
  PeerWaits& waits_;
  std::chrono::milliseconds progressTimeout_;
  // Reused from answer to answer: the serialised head and the small file slices read for it.
  std::string head_;
  std::string inline_;
  std::vector<asio::const_buffer> pending_;  // buffers gathered for one write
  bool streamChunked_ = false;
  bool streamOpen_ = false;
};

}  // namespace vexo::http
