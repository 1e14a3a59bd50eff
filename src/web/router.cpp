/*
 * Picks the handler for a request from a tree of routers and runs it inside the middleware
 * gathered on the way down. `dispatch` has `find` walk the tree depth first, each router testing
 * its one filter, until a router with a handler accepts. The text a final "{**}" covered goes into
 * the request context before any middleware runs, and `run_chain` then nests the middleware,
 * outermost router first, around the handler.
 */
#include "web/router.h"

namespace qx {

namespace asio = boost::asio;

bool path_pattern_matches(std::string_view pattern, std::string_view path, std::string* rest) {
  size_t p = 0, s = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '{') {
      const size_t close = pattern.find('}', p);
      if (close == std::string_view::npos) return false;
      const std::string_view name = pattern.substr(p + 1, close - p - 1);
      // "/static/{**}" on "/static/css/a.css" leaves "css/a.css" in `rest`, and on "/static/" an
      // empty text; "/static" fails earlier, at the missing slash.
      if (name.substr(0, 2) == "**") {
        if (close + 1 != pattern.size()) return false;  // only last
        if (rest) *rest = std::string(path.substr(s));
        return true;
      }
      // One segment, not empty.
      size_t end = path.find('/', s);
      if (end == std::string_view::npos) end = path.size();
      if (end == s) return false;
      s = end;
      p = close + 1;
      continue;
    }
    if (s >= path.size() || pattern[p] != path[s]) return false;
    ++p;
    ++s;
  }
  // Text left over refuses the match: "/a/{x}" on "/a/b/c" stops after "b" with "/c" unread.
  return s == path.size();
}

std::string host_for_matching(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(1, close - 1));
  }
  const size_t colon = host.rfind(':');
  // Only a lone colon followed by digits marks a port: "localhost:8080" loses it, while a bare
  // "::1" has several colons and stays whole.
  if (colon != std::string_view::npos && host.find(':') == colon &&
      host.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos)
    return std::string(host.substr(0, colon));
  return std::string(host);
}

Router Router::host(std::string domain) {
  Router r;
  r.filter_ = Filter::Host;
  // Bracketed IPv6 domains compare without their brackets, as request hosts do.
  r.text_ = host_for_matching(domain);
  return r;
}

Router Router::path(std::string pattern) {
  Router r;
  r.filter_ = Filter::Path;
  r.text_ = std::move(pattern);
  return r;
}

Router Router::method(http::verb verb) {
  Router r;
  r.filter_ = Filter::Method;
  r.verb_ = verb;
  return r;
}

bool Router::accepts(const WebRequest& req, std::string* rest) const {
  switch (filter_) {
    case Filter::None: return true;
    case Filter::Host: return !req.host.empty() && req.host == text_;
    case Filter::Path: return path_pattern_matches(text_, req.path, rest);
    case Filter::Method: return req.method == verb_;
  }
  return false;
}

bool Router::find(const WebRequest& req, std::vector<const Router*>& chain, std::string* rest) const {
  if (!accepts(req, rest)) return false;
  chain.push_back(this);
  // A router with a handler ends the search, so its children are not tried.
  if (handler_) return true;
  for (const Router& child : children_)
    if (child.find(req, chain, rest)) return true;
  // Undoes the push, so a failed branch adds no middleware to the chain.
  chain.pop_back();
  return false;
}

namespace {

asio::awaitable<void> run_chain(Exchange& ex, const std::vector<const Middleware*>& hoops, size_t at,
                                const Handler& handler) {
  if (at == hoops.size()) {
    co_await handler(ex);
    co_return;
  }
  // Middleware that does not call `next` keeps the handler from running. The captures are
  // references, so `next` must not outlive this call.
  const Next next = [&ex, &hoops, at, &handler]() { return run_chain(ex, hoops, at + 1, handler); };
  co_await (*hoops[at])(ex, next);
}

}  // namespace

asio::awaitable<bool> Router::dispatch(Exchange& ex) const {
  std::vector<const Router*> chain;
  chain.reserve(8);
  std::string rest;
  if (!find(ex.req, chain, &rest)) co_return false;
  ex.ctx.insert(RouteRest{std::move(rest)});
  std::vector<const Middleware*> hoops;
  hoops.reserve(chain.size());
  for (const Router* r : chain)
    for (const Middleware& m : r->middleware_) hoops.push_back(&m);
  co_await run_chain(ex, hoops, 0, chain.back()->handler_);
  co_return true;
}

}  // namespace qx
