// A whole request's form: query, URL-encoded or multipart body, read through the real reader on
// a fake connection with a small memory budget so that file parts spill. Every file part reads
// back exactly its size, and a body that fails leaves the query's values alone.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_input.hpp"
#include "http/form_reader.hpp"

using namespace vexo;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Stands in for a client connection held in memory: readBody hands out the request body piece by
// piece, and the response methods accept everything and discard it. It keeps only a view of the
// body, so the fuzz input must outlive it.
class BodyTransport final : public http::Transport {
 public:
  BodyTransport(asio::any_io_executor executor, std::string_view body, std::size_t piece)
      : executor_(std::move(executor)), body_(body), piece_(piece) {}

  asio::awaitable<std::expected<std::size_t, http::error_code>> readBody(
      std::span<char> into) override {
    // Zero comes back once the body is used up, which tells the reader it has ended. A piece size
    // of zero would give the same signal too early.
    const std::size_t n = std::min({into.size(), piece_, body_.size()});
    body_.copy(into.data(), n);
    body_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<http::error_code> beginStream(http::Response&) override {
    co_return http::error_code{};
  }
  asio::awaitable<http::error_code> writeStream(std::span<const char>) override {
    co_return http::error_code{};
  }
  asio::awaitable<http::error_code> endStream() override { co_return http::error_code{}; }
  asio::any_io_executor executor() override { return executor_; }

 private:
  asio::any_io_executor executor_;
  std::string_view body_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view contentType = in.field();
  const std::string_view query = in.field();
  const std::string_view body = in.rest();

  asio::io_context io;
  // Pieces run from 1 to 61 bytes, so tokens of the body can be split between reads. A mode of 200
  // gives 1 + 17 = 18.
  BodyTransport transport(io.get_executor(), body, 1 + mode % 61);
  http::Exchange::Head head;
  const bhttp::verb methods[] = {bhttp::verb::post, bhttp::verb::get, bhttp::verb::delete_};
  // The top two bits choose the method; 3 wraps to 0, so POST is picked for half of the mode
  // values.
  head.method(methods[(mode >> 6) % 3]);
  head.set(bhttp::field::content_type, contentType);
  http::Exchange ex(std::move(head), "/upload", std::string(query), "127.0.0.1:1", transport,
                    ServerLimits{});
  // Small budgets, so that spilling and the limits are reached with small inputs.
  const http::FormOptions options{.spillDir = "/tmp", .memoryBudget = 64, .extraValueBytes = 256};
  std::shared_ptr<http::Form> form;
  // The lambda captures locals by reference, which holds because io.run() below drives the
  // coroutine before they go out of scope. The detached token drops an exception, so a throw shows
  // up as a null form.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { form = co_await http::readForm(ex, options); },
      asio::detached);
  io.run();
  fuzz::check(form != nullptr, "no form");

  const auto queryOnly = http::queryOnlyForm(ex);
  if (form->bodyFailed()) {
    fuzz::check(form->files().empty(), "files from a failed body");
  }
  // Names alone are compared, not their values.
  for (const auto& [name, value] : queryOnly->values())
    fuzz::check(std::any_of(form->values().begin(), form->values().end(),
                            [&](const auto& pair) { return pair.first == name; }),
                "a query value went missing", name);
  for (const auto& file : form->files()) {
    std::string content;
    char buffer[37];
    // Reads on until a zero-length result: an 80-byte part comes as 37, 37, 6, then 0.
    for (std::uint64_t offset = 0;;) {
      auto got = file.readAt(offset, buffer);
      fuzz::check(got.has_value(), "file part unreadable");
      if (*got == 0) break;
      content.append(buffer, *got);
      offset += *got;
    }
    fuzz::check(content.size() == file.size, "file part size differs from its content");
    // Exactly one holder is allowed: in memory without a spill file, or the reverse.
    fuzz::check(file.inMemory() == (file.spilled == nullptr), "file kept twice");
  }
  return 0;
}
