/*
 * Turns common refusals and failures into plain-text answers. Each function hands plainError() one
 * fixed status and text and keeps no state, so the caller's response is all that changes.
 * Router::serve() uses two of them for requests that no route takes; the texts go to clients as
 * they stand here.
 */
#include "http/stock_answers.hpp"

namespace vexo::http::stock {

void badRequest(Response& res) {
  res.plainError(bhttp::status::bad_request, "400 Bad Request");
}
void forbidden(Response& res) {
  res.plainError(bhttp::status::forbidden, "403 Forbidden");
}
void notFound(Response& res) {
  res.plainError(bhttp::status::not_found, "404 page not found");
}
// Sets no "Allow" itself; Router::serve() puts that on the response before calling.
void methodNotAllowed(Response& res) {
  res.plainError(bhttp::status::method_not_allowed, "Method Not Allowed");
}
void payloadTooLarge(Response& res) {
  res.plainError(bhttp::status::payload_too_large, "413 Payload Too Large");
}
void rangeNotSatisfiable(Response& res) {
  res.plainError(bhttp::status::range_not_satisfiable, "invalid range: failed to overlap");
}
void tooManyRequests(Response& res) {
  res.plainError(bhttp::status::too_many_requests, "429 Too Many Requests");
}
void headFieldsTooLarge(Response& res) {
  res.plainError(bhttp::status::request_header_fields_too_large,
                 "431 Request Header Fields Too Large");
}
void internalServerError(Response& res) {
  res.plainError(bhttp::status::internal_server_error, "500 Internal Server Error");
}
// Shares status 500 with internalServerError(); only the text tells the two apart.
void directoryUnreadable(Response& res) {
  res.plainError(bhttp::status::internal_server_error, "Error reading directory");
}
void serviceUnavailable(Response& res) {
  res.plainError(bhttp::status::service_unavailable, "503 Service Unavailable");
}
void httpVersionNotSupported(Response& res) {
  res.plainError(bhttp::status::http_version_not_supported, "505 HTTP Version Not Supported");
}

}  // namespace vexo::http::stock
