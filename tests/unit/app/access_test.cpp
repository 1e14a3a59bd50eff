/*
 * Checks which commands a window may call, judged by its label, its page's address and the launch
 * plan. The first test counts the command tables and inspects the context built from them, with
 * and without a remote origin. The others build small plans through one helper and pass them to
 * the access functions, so that a single origin rule is seen from three sides: command calls, the
 * granted origin itself and page events. The last test covers the label globs on their own. No
 * window or server is started; the addresses are only text to compare.
 */
#include "app/access.h"

#include <gtest/gtest.h>

#include <set>

#include "app/launch_plan.h"

namespace qx {
namespace {

// Builds a plan in memory from an empty embedded source, so no entry file has to exist. In the
// cases below a server plan takes its remote origin from `service`, while a remote plan takes it
// from `entry`. The directory guard is given no path.
LaunchPlan plan_of(std::string mode, std::string entry, std::optional<std::string> service = std::nullopt) {
  AppJson config;
  config.app.mode = std::move(mode);
  config.app.entry = std::move(entry);
  LaunchPlan plan(Vfs(EmbeddedSource{}), ".", std::move(config), ResourceOrigin::ExternalQxr);
  if (service) plan.local_service = LocalService{*service, std::make_shared<TempDirGuard>(std::nullopt)};
  return plan;
}

TEST(AccessRules, TheTablesHoldEveryCommandOnce) {
  auto permissions = app_permissions();
  ASSERT_EQ(permissions.size(), 7u);
  std::set<std::string_view> names;
  // The sum counts a command once for each permission that lists it, the set only once overall.
  // Both reaching 92 therefore proves that no command is listed twice, within a permission or
  // across two. A new command changes both numbers, and the 48 or 30 if it belongs to one of those
  // permissions.
  size_t total = 0;
  for (const AppPermission& p : permissions) {
    total += p.commands.size();
    names.insert(p.commands.begin(), p.commands.end());
    if (p.id == "allow-desktop-api") {
      EXPECT_EQ(p.commands.size(), 48u);
    }
    if (p.id == "allow-window-control") {
      EXPECT_EQ(p.commands.size(), 30u);
    }
  }
  EXPECT_EQ(total, 92u);
  EXPECT_EQ(names.size(), 92u);
  AppContext context = build_app_context(std::string("http://127.0.0.1:18280"));
  EXPECT_EQ(context.access.grants.size(), 92u);
  EXPECT_TRUE(context.access.denied.empty());
  // 88 main-window commands with a local and a remote grant; the overlay's four are local only.
  EXPECT_EQ(context.access.grants.at("qx_call").size(), 2u);
  EXPECT_EQ(context.access.grants.at("screen_overlay_pick").size(), 1u);
  // Without a remote origin only the local grant is left, so the count falls from 2 to 1.
  EXPECT_EQ(build_app_context(std::nullopt).access.grants.at("qx_call").size(), 1u);
  EXPECT_EQ(context.identifier, "org.qxvane.app");
  EXPECT_EQ(context.product_name, "QX App");
  EXPECT_EQ(context.version, "0.1.0");
  auto index = context.read_asset("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->rfind("<!doctype html>", 0), 0u);
  // Asset paths need their leading slash: the same name without it is not found.
  EXPECT_FALSE(context.read_asset("index.html").has_value());
  EXPECT_FALSE(context.read_asset("/other.html").has_value());
  EXPECT_EQ(context.default_window_icon.width, 128u);
  // Four bytes a pixel: 128 * 128 * 4 = 65536, which also fixes the height at 128.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 65536u);
  EXPECT_EQ(not_allowed_message("screen_overlay_pick"), "Command screen_overlay_pick not allowed by ACL");
}

TEST(Allowed, ByWindowPageAndRunMode) {
  LaunchPlan static_plan = plan_of("static", "index.html");
  LaunchPlan server_plan = plan_of("server", "index.html", "http://127.0.0.1:18280/");
  LaunchPlan remote_https = plan_of("remote", "https://example.com/app");
  LaunchPlan remote_http = plan_of("remote", "http://example.com/app");
  // `plan` points at the locals above, which outlive the table.
  struct Case {
    const LaunchPlan* plan;
    const char* command;
    const char* label;
    const char* url;
    bool allowed;
  };
  // A row passes only if command, label and page all fit one grant. Most refusals change one part
  // of an allowed call: the port, the host name, the scheme, the label or the letter case of the
  // command. The path is free, as `/page` and `/other/page` show, and a server plan accepts its
  // local pages as well as its service's.
  const Case cases[] = {
      {&static_plan, "qx_call", "main", "qx://app/index.html", true},
      {&static_plan, "plugin:event|listen", "main", "qx://app/index.html", true},
      {&static_plan, "window_open_devtools", "main", "qx://app/a/b.html", true},
      {&static_plan, "qx_call", "main", "https://example.com/", false},
      {&static_plan, "qx_call", "main", "http://127.0.0.1:18280/", false},
      {&static_plan, "screen_overlay_pick", "main", "qx://app/index.html", false},
      {&static_plan, "screen_overlay_sample", "qx-screen-overlay-1-0", "qx://app/__qx_screen_overlay.html", true},
      {&static_plan, "qx_call", "qx-screen-overlay-1-0", "qx://app/__qx_screen_overlay.html", false},
      {&static_plan, "plugin:event|listen", "qx-screen-overlay-1-0", "qx://app/x.html", false},
      {&static_plan, "qx_call", "other", "qx://app/index.html", false},
      {&static_plan, "plugin:dialog|open", "main", "qx://app/index.html", false},
      {&static_plan, "QX_CALL", "main", "qx://app/index.html", false},
      {&static_plan, "qx_call", "main", "qx://other/index.html", false},
      {&server_plan, "process_start", "main", "http://127.0.0.1:18280/page", true},
      {&server_plan, "qx_call", "main", "qx://app/index.html", true},
      {&server_plan, "credential_store", "main", "http://127.0.0.1:18281/", false},
      {&server_plan, "credential_store", "main", "http://localhost:18280/", false},
      {&server_plan, "credential_store", "main", "https://127.0.0.1:18280/", false},
      {&server_plan, "process_start", "other", "http://127.0.0.1:18280/page", false},
      // The overlay's commands are never granted to remote pages.
      {&server_plan, "screen_overlay_pick", "qx-screen-overlay-1-0", "http://127.0.0.1/", false},
      {&remote_https, "qx_call", "main", "https://example.com/other/page", true},
      {&remote_https, "qx_call", "main", "https://example.org/", false},
      // Plain http off this machine gets no remote grant at all.
      {&remote_http, "qx_call", "main", "http://example.com/app", false},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share one expectation.
    SCOPED_TRACE(std::string(c.command) + " " + c.label + " " + c.url);
    EXPECT_EQ(allowed(c.command, c.label, c.url, *c.plan), c.allowed);
  }
}

TEST(RemoteGrantOrigin, HttpsOrLoopbackHttpOnly) {
  EXPECT_EQ(remote_grant_origin(plan_of("static", "index.html")), std::nullopt);
  EXPECT_EQ(remote_grant_origin(plan_of("remote", "https://example.com:8443/a")), "https://example.com:8443");
  EXPECT_EQ(remote_grant_origin(plan_of("remote", "http://localhost:3000/")), "http://localhost:3000");
  EXPECT_EQ(remote_grant_origin(plan_of("remote", "http://[::1]:3000/")), "http://[::1]:3000");
  EXPECT_EQ(remote_grant_origin(plan_of("remote", "http://example.com/")), std::nullopt);
  // A host name that merely begins with `127.` is not loopback, so a prefix test on the text would
  // not do.
  EXPECT_EQ(remote_grant_origin(plan_of("remote", "http://127.example.com/")), std::nullopt);
}

TEST(PageEventAllowed, LocalOrTheGrantedOrigin) {
  LaunchPlan static_plan = plan_of("static", "index.html");
  LaunchPlan server_plan = plan_of("server", "index.html", "http://127.0.0.1:18280/");
  LaunchPlan remote_http = plan_of("remote", "http://example.com/app");
  EXPECT_TRUE(page_event_allowed("qx://app/index.html", static_plan));
  EXPECT_FALSE(page_event_allowed("https://evil.example/", static_plan));
  EXPECT_FALSE(page_event_allowed("about:blank", static_plan));
  EXPECT_TRUE(page_event_allowed("http://127.0.0.1:18280/x", server_plan));
  EXPECT_FALSE(page_event_allowed("http://127.0.0.1:18281/x", server_plan));
  // Even the plan's own entry page is refused here, because plain http to another host yields no
  // origin to match.
  EXPECT_FALSE(page_event_allowed("http://example.com/app", remote_http));
}

TEST(LabelMatches, Globs) {
  EXPECT_TRUE(label_matches("qx-screen-overlay-*", "qx-screen-overlay-3-1"));
  // A star may stand for nothing, but the text before it must be complete, as the next line shows.
  EXPECT_TRUE(label_matches("qx-screen-overlay-*", "qx-screen-overlay-"));
  EXPECT_FALSE(label_matches("qx-screen-overlay-*", "qx-screen-overla"));
  // The stars take `xx` and `yy`; without the final `c` the same pattern fails, since the whole
  // label must match.
  EXPECT_TRUE(label_matches("a*b*c", "axxbyyc"));
  EXPECT_FALSE(label_matches("a*b*c", "axxbyy"));
  EXPECT_FALSE(label_matches("main", "mainx"));
}

}  // namespace
}  // namespace qx
