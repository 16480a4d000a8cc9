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

}  // namespace vexo::access
