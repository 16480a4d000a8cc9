/*
 * Fills the caller's response in place with a JSON error: status and type first, the finished body
 * last.
 */
#include "http/response_error.hpp"

#include <string>

namespace vexo::http {

void responseError(Response& res, bhttp::status status, std::string_view message) {
  res.status = status;
  res.set(bhttp::field::content_type, "application/json");
  std::string body = "{\"error\":\"";
  body += message;
  body += "\"}";
  res.setBody(std::move(body));
}

}  // namespace vexo::http
