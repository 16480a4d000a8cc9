/*
 * Fills in responses for requests that are refused or have failed. Most of the fixed refusals pass
 * a status and a text to one JSON builder, which sets status, content type and body together; the
 * others set the status alone or hand a plain text to the response. Each function alters only the
 * response given to it.
 */
#include "access/json_error.hpp"

#include <string>

namespace vexo::access {

namespace bhttp = boost::beast::http;

void responseError(http::Response& res, bhttp::status status, std::string_view message) {
  res.status = status;
  res.set(bhttp::field::content_type, "application/json");
  // The message goes in unescaped. The apostrophe in "user doesn't exist" is fine, as JSON
  // requires escapes only for double quotes, backslashes and control characters.
  std::string body = "{\"error\":\"";
  body += message;
  body += "\"}";
  res.setBody(std::move(body));
}

namespace stock {

void invalidParameter(http::Response& res) {
  responseError(res, bhttp::status::bad_request, "invalid parameter");
}
void invalidToken(http::Response& res) {
  responseError(res, bhttp::status::unauthorized, "invalid token");
}
void noPrivilege(http::Response& res) {
  responseError(res, bhttp::status::forbidden, "has no privilege");
}
void unknownUser(http::Response& res) {
  responseError(res, bhttp::status::not_found, "user doesn't exist");
}
void wrongPassword(http::Response& res) {
  responseError(res, bhttp::status::not_found, "wrong password");
}
void internalError(http::Response& res) {
  responseError(res, bhttp::status::internal_server_error, "internal server error");
}
void bareForbidden(http::Response& res) {
  res.status = bhttp::status::forbidden;
}
void addressRefused(http::Response& res) {
  res.plainError(bhttp::status::forbidden, "Forbidden");
}
void hostRefused(http::Response& res) {
  res.plainError(bhttp::status::forbidden,
                 "Forbidden: this server does not answer to that host name; list it in "
                 "VEXO_HOSTS to allow it");
}

}  // namespace stock

}  // namespace vexo::access
