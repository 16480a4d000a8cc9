#pragma once
#include <boost/beast/http/status.hpp>
#include <string_view>

#include "http/response.hpp"

namespace vexo::http {

// The one form in which refusals and failures are answered: "application/json", the status and
// {"error":"MESSAGE"}. Messages are fixed texts without quotes or backslashes, so they are
// inserted verbatim.
void responseError(Response& res, bhttp::status status, std::string_view message);

}  // namespace vexo::http
