#pragma once
#include <boost/beast/http/status.hpp>
#include <string_view>

#include "http/response.hpp"

namespace vexo::access {

// The one form in which refusals and failures are answered: "application/json", the status and
// {"error":"MESSAGE"}. Messages are fixed texts without quotes or backslashes, so they are
// inserted verbatim.
void responseError(http::Response& res, boost::beast::http::status status,
                   std::string_view message);

// The fixed refusals of the filter and the handlers, one function each, so that a status and
// its text are written in one place. Each keeps the headers already set on the response.
namespace stock {

void invalidParameter(http::Response& res);  // 400 JSON "invalid parameter"
void invalidToken(http::Response& res);      // 401 JSON "invalid token"
void noPrivilege(http::Response& res);       // 403 JSON "has no privilege"
void unknownUser(http::Response& res);       // 404 JSON "user doesn't exist"
void wrongPassword(http::Response& res);     // 404 JSON "wrong password"
void internalError(http::Response& res);     // 500 JSON "internal server error"
// 403 alone, without a body: the page's probe for a free name reacts to the status only.
void bareForbidden(http::Response& res);
// 403 plain text "Forbidden": the client's address is not admitted.
void addressRefused(http::Response& res);
// 403 plain text naming the setting that admits a host name.
void hostRefused(http::Response& res);

}  // namespace stock

}  // namespace vexo::access
