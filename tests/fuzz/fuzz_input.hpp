#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// What the fuzz targets share: reading one input as a few fields, and stopping on a broken
// property. Inputs are fields separated by NUL bytes, the last one running to the end (so it
// may hold NUL bytes itself); a missing field reads as empty. Seeds stay readable that way.
namespace vexo::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next field, up to the next NUL (which is consumed).
  std::string_view field() {
    const auto end = rest_.find('\0');
    const std::string_view out = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
    return out;
  }
  // The first byte of the next field as a number (0 when the field is empty).
  std::uint8_t byte() {
    const std::string_view f = field();
    return f.empty() ? 0 : static_cast<std::uint8_t>(f.front());
  }
  // The next field read as a signed decimal number, saturating; 0 when it is none.
  std::int64_t number() {
    const std::string text(field());
    errno = 0;
    return std::strtoll(text.c_str(), nullptr, 10);
  }
  // Everything left, NUL bytes included.
  std::string_view rest() {
    const std::string_view out = rest_;
    rest_ = {};
    return out;
  }
  // Fields until the input ends.
  std::vector<std::string_view> fields() {
    std::vector<std::string_view> out;
    while (!rest_.empty()) out.push_back(field());
    return out;
  }

 private:
  std::string_view rest_;
};

// Stops the run with a message: libFuzzer then saves the input that broke the property.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s", what);
  if (!detail.empty())
    std::fprintf(stderr, " [%.*s]", int(detail.size() > 300 ? 300 : detail.size()), detail.data());
  std::fputc('\n', stderr);
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

}  // namespace vexo::fuzz
