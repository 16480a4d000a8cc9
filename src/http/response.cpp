/*
 * Measures, flattens and fills a response body made of text, shared bytes and file slices. Sizes
 * come from the lengths recorded in the pieces, so bodySize() touches no file, while bodyText()
 * reads each slice.
 */
#include "http/response.hpp"

#include "core/posix_io.hpp"

namespace vexo::http {

std::uint64_t Response::bodySize() const {
  std::uint64_t total = 0;
  for (const auto& piece : body) {
    if (const auto* text = std::get_if<std::string>(&piece))
      total += text->size();
    else if (const auto* shared = std::get_if<SharedBytes>(&piece))
      total += shared->length;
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
    if (const auto* shared = std::get_if<SharedBytes>(&piece)) {
      out += shared->view();
      continue;
    }
    const auto& slice = std::get<FileSlice>(piece);
    std::string part(slice.length, '\0');
    auto got = core::readAt(slice.fd->get(), part, slice.offset);
    // A failed read drops the slice and a short one cuts off the zero padding, so the text can be
    // shorter than bodySize() says.
    part.resize(got.value_or(0));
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
