#include "access/json_error.hpp"

#include <string>

namespace vexo::access {

void responseError(http::Response& res, boost::beast::http::status status,
                   std::string_view message) {
  res.status = status;
  res.set(boost::beast::http::field::content_type, "application/json");
  std::string body = "{\"error\":\"";
  body += message;
  body += "\"}";
  res.setBody(std::move(body));
}

}  // namespace vexo::access
