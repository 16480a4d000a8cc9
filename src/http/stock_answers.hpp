#pragma once
#include "http/response.hpp"

// The server's fixed plain-text answers, one function each, so that every status is sent with
// the same text wherever it is given. Each keeps the headers already set on the response.
namespace vexo::http::stock {

// One of the functions below, for callers that choose an answer before writing it.
using Answer = void (*)(Response&);

void badRequest(Response& res);               // 400 "400 Bad Request"
void forbidden(Response& res);                // 403 "403 Forbidden"
void notFound(Response& res);                 // 404 "404 page not found"
void methodNotAllowed(Response& res);         // 405 "Method Not Allowed"
void payloadTooLarge(Response& res);          // 413 "413 Payload Too Large"
void rangeNotSatisfiable(Response& res);      // 416 "invalid range: failed to overlap"
void tooManyRequests(Response& res);          // 429 "429 Too Many Requests"
void headFieldsTooLarge(Response& res);       // 431 "431 Request Header Fields Too Large"
void internalServerError(Response& res);      // 500 "500 Internal Server Error"
void directoryUnreadable(Response& res);      // 500 "Error reading directory"
void serviceUnavailable(Response& res);       // 503 "503 Service Unavailable"
void httpVersionNotSupported(Response& res);  // 505 "505 HTTP Version Not Supported"

}  // namespace vexo::http::stock
