/*
 * Tests how a request URI becomes a response: answer_app_request is given a URI and an AppState,
 * and the tests read back its status, headers and body. make_state builds that state over a small
 * set of embedded files, so that the launch mode and the entry name are the inputs that vary. Two
 * tests change the state before asking, one by storing a startup error and one by poisoning its
 * lock, and then send the request to that same state. The trace flag and the URI splitter are
 * tested directly, without a state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/launch_plan.h"
#include "app/protocol.h"

namespace qx {
namespace {

// The span only points at the characters. Literals live for the whole program, so the table below
// may keep such spans. The length excludes the terminating NUL.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// `a b/c.txt` can be reached only if `%20` is decoded, and `index` has no extension, which gives
// the octet-stream case below.
const EmbeddedFile kFiles[] = {
    {"index.html", bytes_of("<p>home</p>")},
    {"data.json", bytes_of("{\"a\":1}")},
    {"a b/c.txt", bytes_of("spaced")},
    {"index", bytes_of("bare")},
};

AppState make_state(std::string mode, std::string entry) {
  AppJson config;
  config.app.mode = std::move(mode);
  config.app.entry = std::move(entry);
  return AppState(LaunchPlan(Vfs(EmbeddedSource{kFiles}), ".", std::move(config), ResourceOrigin::ExternalQxr), false);
}

std::string body(const SchemeResponse& r) { return {r.body.begin(), r.body.end()}; }

TEST(AnswerAppRequest, StatusAndBodyByUri) {
  struct Case {
    const char* mode;
    const char* entry;
    const char* uri;
    uint16_t status;
    const char* content_type;
    const char* body_part;  // a part of the body
  };
  // A literal double slash is accepted while `%2F` in the same place gets 403, so extra slashes
  // must be dropped before decoding, not after. `..` is refused both plain and as `%2e%2e`.
  // Escapes that are cut short or not hexadecimal get 400, as do a decoded NUL and invalid UTF-8:
  // in `%C3%28`, C3 opens a two-byte character but 28 cannot continue it.
  const Case cases[] = {
      {"static", "index.html", "qx://app/data.json", 200, "application/json; charset=utf-8", "{\"a\":1}"},
      {"static", "index.html", "qx://app", 200, "text/html; charset=utf-8", "home"},
      {"static", "/index.html", "qx://app/", 200, "text/html; charset=utf-8", "home"},
      {"static", "index.html", "qx://app//index.html", 200, "text/html; charset=utf-8", "home"},
      {"static", "index.html", "qx://app/index.html?v=3#top", 200, "text/html; charset=utf-8", "home"},
      // "." passes the handler's checks; the resources' own rules then decide.
      {"static", "index.html", "qx://app/./index.html", 404, "text/html; charset=utf-8", "Resource `./index.html`"},
      {"static", "index.html", "qx://app/a%20b/c.txt", 200, "text/plain; charset=utf-8", "spaced"},
      {"static", "index.html", "http://qx.localhost:8080/data.json", 200, "application/json; charset=utf-8", "{"},
      {"static", "index.html", "https://qx.localhost/data.json", 200, "application/json; charset=utf-8", "{"},
      // Single-page fallback: names without an extension get the entry.
      {"static", "index.html", "qx://app/settings/profile", 200, "text/html; charset=utf-8", "home"},
      {"static", "index.html", "qx://app/.env", 200, "text/html; charset=utf-8", "home"},
      {"static", "index.html", "qx://app/logo.png", 404, "text/html; charset=utf-8",
       "Resource `logo.png` does not exist or cannot be read: "},
      {"static", "index", "qx://app/index2", 200, "application/octet-stream", "bare"},
      {"server", "index.html", "qx://app/settings", 404, "text/html; charset=utf-8", "Resource `settings`"},
      {"server", "index.html", "qx://app/", 404, "text/html; charset=utf-8", "Resource ``"},
      {"static", "index.html", "qx://other/x", 403, "text/html; charset=utf-8", "Invalid resource path"},
      {"static", "index.html", "http://localhost/x", 403, "text/html; charset=utf-8", "Invalid resource path"},
      {"static", "index.html", "file:///etc/passwd", 403, "text/html; charset=utf-8", "Invalid resource path"},
      {"static", "index.html", "QX://app/index.html", 403, "text/html; charset=utf-8", "Invalid resource path"},
      {"static", "index.html", "qx://app/%2Fetc/passwd", 403, "text/html; charset=utf-8", "Invalid resource path"},
      {"static", "index.html", "qx://app/%2fetc/passwd", 403, "text/html; charset=utf-8", "Invalid resource path"},
      {"static", "index.html", "qx://app/a/%2e%2e/b", 403, "text/html; charset=utf-8", "Invalid resource path"},
      {"static", "index.html", "qx://app/../index.html", 403, "text/html; charset=utf-8", "Invalid resource path"},
      {"static", "index.html", "qx://app/a%00b", 400, "text/html; charset=utf-8", "Invalid resource path"},
      {"static", "index.html", "qx://app/x%4", 400, "text/html; charset=utf-8", "Invalid resource path"},
      {"static", "index.html", "qx://app/x%", 400, "text/html; charset=utf-8", "Invalid resource path"},
      {"static", "index.html", "qx://app/x%zz", 400, "text/html; charset=utf-8", "Invalid resource path"},
      {"static", "index.html", "qx://app/%C3%28", 400, "text/html; charset=utf-8", "Invalid resource path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // A new state for each row keeps the rows independent of their order.
    AppState state = make_state(c.mode, c.entry);
    SchemeResponse r = answer_app_request(c.uri, state);
    EXPECT_EQ(r.status, c.status);
    // ASSERT, because the next lines index both headers; a wrong count ends the test here, leaving
    // the remaining rows unchecked.
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].second, c.content_type);
    EXPECT_EQ(r.headers[1].second, "no-cache");
    EXPECT_NE(body(r).find(c.body_part), std::string::npos) << body(r).substr(0, 2000);
  }
}

TEST(AnswerAppRequest, TheStoredErrorPageAnswersItsPathOnly) {
  // The entry is the error page's own path, which kFiles lacks. Even as the entry it gives 404
  // until an error is stored.
  AppState state = make_state("static", "__qx_error__/error.html");
  SchemeResponse before = answer_app_request("qx://app/__qx_error__/error.html", state);
  EXPECT_EQ(before.status, 404);  // no stored page: an ordinary (missing) resource
  (*state.plan.lock())->set_startup_error("it broke");
  SchemeResponse after = answer_app_request("qx://app/__qx_error__/error.html", state);
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(body(after).find("it broke"), std::string::npos);
}

TEST(AnswerAppRequest, TheOverlayPageIsBuiltIn) {
  AppState state = make_state("static", "index.html");
  // The fragment must be cut off before the path is matched, or the session parameters would make
  // it an unknown name.
  SchemeResponse r = answer_app_request("qx://app/__qx_screen_overlay.html#session_id=1&mode=pick_color", state);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers[0].second, "text/html; charset=utf-8");
  EXPECT_EQ(body(r), std::string(screen_overlay_page()));
  // Pins the exact size, so any edit to the page that changes its length must update this number
  // too.
  EXPECT_EQ(body(r).size(), 7386u);
  EXPECT_NE(body(r).find("screen_overlay_pick"), std::string::npos);
}

TEST(AnswerAppRequest, APoisonedLockIsA500) {
  AppState state = make_state("static", "index.html");
  try {
    // The guard must still be held when the exception leaves the block: its destruction during
    // unwinding is what poisons the lock.
    auto guard = lock_runtime_state(state);
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  // This file exists and would otherwise answer 200, so the 500 comes from the lock alone.
  SchemeResponse r = answer_app_request("qx://app/index.html", state);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(body(r).find("Desktop runtime unavailable: Runtime error: desktop runtime state lock is poisoned"),
            std::string::npos);
}

// The flag is read once per process: each value runs in a fresh process.
TEST(TraceProtocolFlag, OnlyTheExactTextOne) {
  // The threadsafe style runs the test binary again for each child, whereas a plain fork would
  // inherit a flag the parent had already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The number is the child's expected exit code, which carries the flag back to the parent.
  const std::pair<const char*, int> cases[] = {{"1", 1}, {"true", 0}, {"01", 0}, {" 1", 0}, {"", 0}};
  for (auto [value, traced] : cases) {
    EXPECT_EXIT(
        {
          ::setenv("QX_APP_TRACE_PROTOCOL", value, 1);
          std::exit(trace_protocol_flag() ? 1 : 0);
        },
        testing::ExitedWithCode(traced), "")
        << value;
  }
}

TEST(SplitRequestUri, KeepsThePathAsWritten) {
  // User name, port, query and fragment are dropped, but `%2e%2e` stays encoded: splitting neither
  // decodes nor resolves the path.
  UriParts p = split_request_uri("http://user@qx.localhost:99/a/%2e%2e/b?q#f");
  EXPECT_EQ(p.scheme, "http");
  EXPECT_EQ(p.host, "qx.localhost");
  EXPECT_EQ(p.path, "/a/%2e%2e/b");
  // With no path in the URI, the result is `/`, not an empty string.
  EXPECT_EQ(split_request_uri("qx://app").path, "/");
  EXPECT_EQ(split_request_uri("qx:").host, "");
}

}  // namespace
}  // namespace qx
