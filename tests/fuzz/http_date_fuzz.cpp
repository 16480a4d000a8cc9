// HTTP dates from request headers (If-Modified-Since and the like) and file times: a date that
// parses is written back as the same moment, and any file time, however far from today, is
// converted and written without overflow.
#include <ctime>

#include "fuzz_input.hpp"
#include "http/file_system.hpp"
#include "http/http_date.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::int64_t seconds = in.number();
  const std::int64_t nanos = in.number();
  const std::string_view text = in.rest();

  if (auto parsed = http::parseHttpDate(text)) {
    fuzz::check(http::fitsHttpDate(*parsed), "parsed a date that cannot be written", text);
    const std::string written = http::formatHttpDate(*parsed);
    fuzz::check(http::parseHttpDate(written) == *parsed, "date does not read back", written);
  }

  timespec ts{};
  ts.tv_sec = static_cast<std::time_t>(seconds);
  ts.tv_nsec = static_cast<long>(nanos % 1000000000);
  if (ts.tv_nsec < 0) ts.tv_nsec += 1000000000;
  const http::FileTime time = http::fileTime(ts);
  fuzz::check(time.time_since_epoch().count() == seconds, "file time moved");
  const std::string written = http::formatHttpDate(time);
  fuzz::check(written.size() == 29 && written.ends_with(" GMT"), "malformed date", written);
  if (http::fitsHttpDate(time))
    fuzz::check(http::parseHttpDate(written) == time, "file time does not read back", written);
  return 0;
}
