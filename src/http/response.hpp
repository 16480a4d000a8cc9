#pragma once
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/unique_fd.hpp"

namespace vexo::http {

namespace bhttp = boost::beast::http;

// A slice of an open file, sent with sendfile(2) when it is large.
struct FileSlice {
  std::shared_ptr<const core::UniqueFd> fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Part of bytes kept in memory beyond the answer (a small file's content held by the open-file
// cache), sent without a copy of their own.
struct SharedBytes {
  std::shared_ptr<const std::string> bytes;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string_view view() const { return std::string_view(*bytes).substr(offset, length); }
};

// A response body is a sequence of pieces: bytes in memory or slices of files. A whole file is one
// slice; a multipart/byteranges answer alternates part heads (text) and slices.
using BodyPiece = std::variant<std::string, FileSlice, SharedBytes>;

// The answer a handler builds. The connection serialises it once the handler returns, adding
// "Date", "Content-Length" (or the chunked coding) and "Connection" itself.
struct Response {
  bhttp::status status = bhttp::status::ok;
  bhttp::fields headers;
  std::vector<BodyPiece> body;

  void set(bhttp::field name, std::string_view value) { headers.set(name, value); }
  void set(std::string_view name, std::string_view value) { headers.set(name, value); }
  void add(std::string_view name, std::string_view value) { headers.insert(name, value); }

  void setBody(std::string text) {
    body.clear();
    if (!text.empty()) body.emplace_back(std::move(text));
  }
  std::uint64_t bodySize() const;
  // The body as one text, reading file slices; for tests and small bodies.
  std::string bodyText() const;

  // A plain-text answer as common servers write their own errors: "text/plain; charset=utf-8",
  // "X-Content-Type-Options: nosniff" and the text followed by a line break.
  void plainError(bhttp::status code, std::string_view text);
};

}  // namespace vexo::http
