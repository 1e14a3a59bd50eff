#pragma once
// A router tree: each router may filter requests (host, path pattern,
// method), carries middleware, and either handles the request or hands it to
// the first child that matches. Patterns are literal text in which "{name}"
// stands for one path segment and a final "{**}" for the rest of the path,
// empty included.
#include <string>
#include <string_view>
#include <vector>

#include "web/exchange.h"

namespace qx {

// What "{**}" matched, in the request context of a routed request.
struct RouteRest {
  std::string text;
};

// Whether `pattern` matches the whole of `path`; `rest` receives what a final
// "{**}" covered.
bool path_pattern_matches(std::string_view pattern, std::string_view path, std::string* rest = nullptr);

// The request host as the host filter compares it: port and IPv6 brackets removed.
std::string host_for_matching(std::string_view host_header);

class Router {
 public:
  static Router any() { return Router(); }
  static Router host(std::string domain);
  static Router path(std::string pattern);
  static Router method(http::verb verb);

  Router& push(Router child) {
    children_.push_back(std::move(child));
    return *this;
  }
  Router& hoop(Middleware middleware) {
    middleware_.push_back(std::move(middleware));
    return *this;
  }
  Router& handle(Handler handler) {
    handler_ = std::move(handler);
    return *this;
  }
  const std::vector<Router>& children() const { return children_; }

  // The routers from this one down to the one whose handler takes the
  // request, or false when none does.
  bool find(const WebRequest& req, std::vector<const Router*>& chain, std::string* rest) const;

  // Runs the found chain's middleware around its handler; an unrouted
  // request is left without a status.
  boost::asio::awaitable<bool> dispatch(Exchange& ex) const;

 private:
  enum class Filter { None, Host, Path, Method };
  bool accepts(const WebRequest& req, std::string* rest) const;

  Filter filter_ = Filter::None;
  std::string text_;
  http::verb verb_ = http::verb::unknown;
  std::vector<Middleware> middleware_;
  Handler handler_;
  std::vector<Router> children_;
};

}  // namespace qx
