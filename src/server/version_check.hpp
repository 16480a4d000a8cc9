#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vexo::server {

// A version text is a few bytes; a longer body is not one.
inline constexpr std::size_t kMaxVersionBodyBytes = 4096;

// GETs `url` ("http://host[:port]/path"), following redirects, and gives the body as received
// whatever the status; the empty text when no answer arrives or the body is longer than
// kMaxVersionBodyBytes (reading stops there).
std::string fetchText(std::string_view url);

// The body of the maker's version endpoint, or the empty text.
std::string getLatestVerFromServer();

// The background task that refreshes the latest known version: 3 seconds after start(), then 8
// hours and 3 seconds after each fetch ends, until stop(). It runs on `executor`, which must be
// run by one thread; its fetches are asynchronous and never hold that thread.
class VersionTask {
 public:
  explicit VersionTask(boost::asio::any_io_executor executor);
  VersionTask(const VersionTask&) = delete;
  VersionTask& operator=(const VersionTask&) = delete;

  void start();
  // Ends the wait or the fetch under way, from any thread; the task then ends on its executor,
  // which must still run.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vexo::server
