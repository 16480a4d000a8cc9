#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/limits.hpp"

// A streaming multipart/form-data parser: bytes go in as they arrive, parts come out as events.
// It does no I/O, so whoever reads the body decides where the content goes.
namespace vexo::http {

// A header value such as `form-data; name="a"; filename="b"` or `multipart/form-data; boundary=x`.
struct HeaderValue {
  std::string token;                                        // lower-cased
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased, in order

  // The first parameter of that name (lower-case), or nullopt.
  std::optional<std::string> param(std::string_view name) const;
};

// Parses a header value with parameters; nullopt when the parameters break the syntax.
// In quoted strings a backslash escapes only a special character ('"', '\\', ';', ...), so that
// Windows paths sent unescaped keep their backslashes.
std::optional<HeaderValue> parseHeaderValue(std::string_view text);

// 1 to 70 characters out of the set a multipart boundary may use, not ending in a blank.
bool isValidBoundary(std::string_view boundary);

// What the parser learned from a part's head.
struct PartHead {
  std::string name;  // "" when the part is not form-data or has no name
  // Set for file parts: filename (with the %22, %0D and %0A that browsers write turned back into
  // the characters), else filename*.
  std::optional<std::string> fileName;
  std::string contentType;  // as sent, "" when absent
};

// Receives the parts in order. Each call returns false to stop the parse (a limit was hit, or
// the content could not be stored); the parser then counts as failed.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual bool beginPart(PartHead head) = 0;
  virtual bool partData(std::string_view bytes) = 0;  // never called with nothing
  virtual bool endPart() = 0;
};

class MultipartParser {
 public:
  // `boundary` must satisfy isValidBoundary.
  MultipartParser(std::string_view boundary, MultipartSink& sink);
  // The delimiter searcher points into this object.
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Takes the next bytes of the body, in pieces of any size. False once the body is malformed,
  // exceeds a limit or the sink refused; later calls change nothing.
  bool feed(std::string_view bytes);
  // The buffer that pieces of up to `piece` bytes need: what is left of a part head or of a
  // delimiter, and the next piece.
  static constexpr std::size_t bufferFor(std::size_t piece) {
    return piece + limits::kMaxPartHeadBytes + 80;  // a delimiter is at most 75 bytes
  }
  // Takes that buffer at once, so that it never grows while parsing.
  void reserveFor(std::size_t piece) { pending_.reserve(bufferFor(piece)); }
  // The body has ended: true when the closing delimiter was seen and nothing failed.
  bool finish();
  // The closing delimiter was seen; what follows is epilogue and is ignored.
  bool complete() const { return state_ == State::Done; }

 private:
  enum class State { Preamble, AfterDelimiter, Head, Body, Done, Failed };
  enum class Step { Progress, NeedMore };

  Step step();
  Step findDelimiter(bool emit);
  Step afterDelimiter();
  Step headLine();
  bool endHead();
  bool fail();
  Step halt();  // fail() for the step functions

  std::string delimiter_;  // "\n--" + boundary; a CR before it belongs to the line break
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  MultipartSink& sink_;
  State state_ = State::Preamble;
  std::string pending_;       // bytes not yet consumed: at most a delimiter's worth in a body
  std::size_t consumed_ = 0;  // of pending_
  std::size_t scanFrom_ =
      0;  // where the next search in pending_ starts; nothing before it rescanned
  std::size_t headBytes_ = 0;
  std::size_t parts_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;  // of the current head
};

}  // namespace vexo::http
