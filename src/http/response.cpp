#include "http/response.hpp"

#include <unistd.h>

namespace vexo::http {

std::uint64_t Response::bodySize() const {
  std::uint64_t total = 0;
  for (const auto& piece : body) {
    if (const auto* text = std::get_if<std::string>(&piece))
      total += text->size();
    else
      total += std::get<FileSlice>(piece).length;
  }
  return total;
}

std::string Response::bodyText() const {
  std::string out;
  for (const auto& piece : body) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      out += *text;
      continue;
    }
    const auto& slice = std::get<FileSlice>(piece);
    std::string part(slice.length, '\0');
    std::size_t done = 0;
    while (done < part.size()) {
      ssize_t n = ::pread(slice.fd->get(), part.data() + done, part.size() - done,
                          static_cast<off_t>(slice.offset + done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    part.resize(done);
    out += part;
  }
  return out;
}

void Response::plainError(bhttp::status code, std::string_view text) {
  status = code;
  headers.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  std::string bodyText(text);
  bodyText += '\n';
  setBody(std::move(bodyText));
}

}  // namespace vexo::http
