/*
 * Checks the router from its parts up to a whole tree: path patterns, the host text used for
 * matching, then dispatch through nested routers. For dispatch, handlers and middleware write
 * their names into a Probe stored in the exchange's context, so a case can compare both the
 * handler reached and the middleware passed on the way. The Probe must be in the context before
 * dispatch starts, since they use it without a check.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "web/router.h"

namespace qx {
namespace {

namespace asio = boost::asio;

TEST(Router, PathPatterns) {
  // {**} takes whatever is left, even nothing, and hands it back as the rest; {id} needs exactly
  // one segment that is not empty. The slash before {**} belongs to the fixed part, so "/static"
  // does not match "/static/{**}".
  const struct {
    const char* pattern;
    const char* path;
    bool match;
    const char* rest;
  } cases[] = {
      {"/static/{**}", "/static/", true, ""},
      {"/static/{**}", "/static/a/b.css", true, "a/b.css"},
      {"/static/{**}", "/static", false, ""},
      {"/static/{**}", "/staticx/a", false, ""},
      {"{**}", "/", true, "/"},
      {"{**}", "", true, ""},
      {"/a/{id}/c", "/a/7/c", true, ""},
      {"/a/{id}/c", "/a//c", false, ""},
      {"/a/{id}", "/a/7/c", false, ""},
      {"/exact", "/exact", true, ""},
      {"/exact", "/exact/", false, ""},
  };
  for (const auto& c : cases) {
    std::string rest;
    EXPECT_EQ(path_pattern_matches(c.pattern, c.path, &rest), c.match) << c.pattern << " " << c.path;
    if (c.match) {
      EXPECT_EQ(rest, c.rest) << c.pattern << " " << c.path;
    }
  }
}

TEST(Router, HostsCompareWithoutPortOrBrackets) {
  // A port is cut off only if it is numeric, so "a.test:x" stays whole. A bare "::1" is left alone
  // too, as its last colon does not introduce a port. Letter case is kept.
  const struct {
    const char* header;
    const char* host;
  } cases[] = {{"a.test:8080", "a.test"}, {"a.test", "a.test"}, {"[::1]:8080", "::1"}, {"[::1]", "::1"},
               {"A.TEST", "A.TEST"},      {"a.test:x", "a.test:x"}, {"::1", "::1"}};
  for (const auto& c : cases) EXPECT_EQ(host_for_matching(c.header), c.host) << c.header;
}

// Which handler a request reaches, and which middleware ran on the way.
struct Probe {
  std::string handler;
  std::vector<std::string> hoops;
};

// The name lives in the stored handler and not in the coroutine's frame, so the router tree must
// outlive the dispatch.
Handler mark(std::string name) {
  return [name](Exchange& ex) -> asio::awaitable<void> {
    ex.ctx.get<Probe>()->handler = name;
    co_return;
  };
}

Middleware hoop(std::string name) {
  return [name](Exchange& ex, const Next& next) -> asio::awaitable<void> {
    ex.ctx.get<Probe>()->hoops.push_back(name);
    // Recording comes before this call, so the list runs from the outermost router inwards.
    co_await next();
  };
}

TEST(Router, TreeMatchesHostThenPathThenMethod) {
  // The tree is built from the leaves up: push takes a router by move, so its middleware and
  // children are added before it goes into its parent.
  Router root = Router::any();
  root.hoop(hoop("root"));
  Router site_a = Router::host("[::1]");
  Router inner_a = Router::any();
  inner_a.hoop(hoop("a"));
  Router stat = Router::path("/static/{**}");
  stat.hoop(hoop("static"));
  stat.push(std::move(Router::method(http::verb::get).handle(mark("a-static"))));
  inner_a.push(std::move(stat));
  Router any_a = Router::path("{**}");
  any_a.push(std::move(Router::method(http::verb::post).handle(mark("a-main"))));
  inner_a.push(std::move(any_a));
  site_a.push(std::move(inner_a));
  root.push(std::move(site_a));
  Router site_b = Router::any();
  site_b.hoop(hoop("b"));
  Router any_b = Router::path("{**}");
  any_b.push(std::move(Router::method(http::verb::get).handle(mark("b-main"))));
  site_b.push(std::move(any_b));
  root.push(std::move(site_b));

  // A POST to /static/x matches the static path but finds only GET there, so the search goes on to
  // {**}, and "static" is not recorded. Middleware runs only for the route finally chosen, which
  // is why the unrouted TRACE leaves an empty list.
  const struct {
    const char* host;
    http::verb method;
    const char* path;
    const char* handler;  // "" : unrouted
    std::vector<std::string> hoops;
  } cases[] = {
      {"::1", http::verb::get, "/static/x", "a-static", {"root", "a", "static"}},
      {"::1", http::verb::post, "/static/x", "a-main", {"root", "a"}},
      {"other", http::verb::get, "/static/x", "b-main", {"root", "b"}},
      {"::1", http::verb::get, "/x", "b-main", {"root", "b"}},  // site a has no GET there; b takes every host
      {"other", http::verb::trace, "/x", "", {}},
      {"", http::verb::get, "/x", "b-main", {"root", "b"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Exchange ex;
    ex.req.host = c.host;
    ex.req.method = c.method;
    ex.req.path = c.path;
    ex.ctx.insert(Probe{});
    bool routed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { routed = co_await root.dispatch(ex); }, asio::detached);
    // Runs the coroutine to its end on this thread, so the locals it captured by reference are
    // still alive and routed is set before the checks.
    io.run();
    EXPECT_EQ(routed, std::string(c.handler) != "") << c.path;
    EXPECT_EQ(ex.ctx.get<Probe>()->handler, c.handler) << c.host << " " << c.path;
    EXPECT_EQ(ex.ctx.get<Probe>()->hoops, c.hoops) << c.host << " " << c.path;
  }
}

}  // namespace
}  // namespace qx
