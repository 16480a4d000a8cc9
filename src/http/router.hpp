#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace vexo::http {

// Dispatches a request to the handler registered for its method and path; HEAD requests go to the
// GET routes (the connection sends no body for them). Requests that no route takes get the
// router's own answer: a redirect to the path with its trailing slash fixed or its
// case and dots corrected, an automatic OPTIONS answer, 405 with "Allow", or 404.
class Router {
 public:
  // `pattern` is a path whose segments may be ":name" (one non-empty segment) or, as the last
  // segment, "*name" (the rest of the path with its leading "/"). Throws std::invalid_argument on
  // a malformed pattern or one that could match the same path as a route of the same method.
  void add(std::string_view method, std::string_view pattern, Handler handler);

  // Runs the matching handler with the route parameters filled in, or writes the router's own
  // answer into ex.response().
  asio::awaitable<void> serve(Exchange& ex) const;

  struct Decision {
    enum Kind { Route, Redirect, Options, MethodNotAllowed, NotFound } kind = NotFound;
    const Handler* handler = nullptr;  // Route
    Params params;                     // Route
    std::string location;              // Redirect: escaped path and query
    std::string allow;                 // Options, MethodNotAllowed
    boost::beast::http::status status = boost::beast::http::status::not_found;
  };
  // What serve() does for a request, without running anything. `path` is percent-decoded;
  // `rawQuery` is the query as sent, kept on redirects.
  Decision decide(std::string_view method, std::string_view path, std::string_view rawQuery) const;

 private:
  struct Piece {
    enum Kind { Static, Param, CatchAll } kind;
    std::string text;  // the literal text, or the parameter's name
  };
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // the pattern split at "/", for conflict checks
    std::vector<Piece> pieces;
    Handler handler;
  };

  const Route* find(std::string_view method, std::string_view path, Params* params) const;
  // The method whose routes serve a request: GET's for HEAD, unless HEAD has routes of its own.
  std::string_view routeMethod(std::string_view method) const;
  std::string allowedMethods(std::string_view method, std::string_view path) const;
  bool hasMethod(std::string_view method) const;

  std::vector<Route> routes_;
  std::vector<std::string> methods_;  // in the order of their first route
};

}  // namespace vexo::http
