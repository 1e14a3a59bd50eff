// Start URLs by run mode, error plans, and the release of a plan's services.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "app/launch_plan.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// Returns a view, not a copy, so the characters must outlive the span. The literals passed below
// last for the whole program.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The complete content of every plan made by plan_with. A static entry resolves if it names one of
// these two files and is a configuration error otherwise.
const EmbeddedFile kFiles[] = {{"index.html", bytes_of("<i>")}, {"pages/a.html", bytes_of("<a>")}};

// Leaves all settings but mode and entry at their AppJson defaults and sets no startup error or
// local service; tests add those to the returned plan. The origin is just a label here, since the
// source is the embedded table.
LaunchPlan plan_with(std::string mode, std::string entry) {
  AppJson config;
  config.app.mode = std::move(mode);
  config.app.entry = std::move(entry);
  return LaunchPlan(Vfs(EmbeddedSource{kFiles}), ".", std::move(config), ResourceOrigin::ExternalQxr);
}

// Folds both outcomes into one string, so a table can list a URL or an error text in the same
// column.
std::string url_or_error(const AppResult<UrlRecord>& url) {
  return url.ok() ? serialize_url(url.value()) : url.error().display();
}

TEST(EntryUrl, ByRunMode) {
  struct Case {
    const char* mode;
    const char* entry;
    const char* expected;
  };
  const Case cases[] = {
      {"static", "index.html", "qx://app/"},
      {"static", "//index.html", "qx://app/"},
      {"static", "/pages/a.html", "qx://app/pages/a.html"},
      {"static", "/pages/missing.html", "Configuration error: entry resource does not exist: pages/missing.html"},
      {"remote", "https://example.org/app", "https://example.org/app"},
      {"remote", "ftp://host/", "Configuration error: remote mode entry must begin with http:// or https://"},
      {"server", "ws://127.0.0.1:1/", "ws://127.0.0.1:1/"},  // any scheme without a recorded service
      {"x", "index.html", "Configuration error: Unknown run mode: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_or_error(entry_url(plan_with(c.mode, c.entry))), c.expected) << c.entry;

  auto bad_remote = entry_url(plan_with("remote", "not a url"));
  ASSERT_FALSE(bad_remote.ok());
  // With a start position of 0, rfind can match at index 0 and nowhere else, so a result of 0
  // means "starts with". The parser's own wording after the prefix is left unchecked.
  EXPECT_EQ(bad_remote.error().message.rfind("Invalid remote entry URL: ", 0), 0u) << bad_remote.error().message;
  auto bad_server = entry_url(plan_with("server", "::"));
  ASSERT_FALSE(bad_server.ok());
  EXPECT_EQ(bad_server.error().message.rfind("Invalid server-mode URL: ", 0), 0u) << bad_server.error().message;
}

TEST(EntryUrl, ServerModePrefersTheRecordedServiceUrl) {
  LaunchPlan plan = plan_with("server", "http://127.0.0.1:18280");
  // The recorded URL has a different port from the configured entry, so the result tells which of
  // the two was used. A guard built from nullopt owns no directory.
  plan.local_service = LocalService{"http://127.0.0.1:9999/start", std::make_shared<TempDirGuard>(std::nullopt)};
  EXPECT_EQ(url_or_error(entry_url(plan)), "http://127.0.0.1:9999/start");
  plan.local_service->url.reset();  // server.qx ran but recorded no URL: the configured entry
  // The final slash comes from serializing: an http URL with an empty path is written with "/".
  EXPECT_EQ(url_or_error(entry_url(plan)), "http://127.0.0.1:18280/");
}

TEST(StartUrl, AStartupErrorShowsTheErrorPageWhateverTheMode) {
  // Of these modes only "static" has a usable entry: "index.html" is no http URL, and "nonsense"
  // is an unknown mode. Getting the error page for all three shows that start_url looks at the
  // startup error before it works out an entry.
  for (const char* mode : {"static", "remote", "nonsense"}) {
    LaunchPlan plan = plan_with(mode, "index.html");
    plan.set_startup_error("Configuration error: <bad> & 'worse'");
    EXPECT_EQ(url_or_error(start_url(plan)), "qx://app/__qx_error__/error.html") << mode;
    ASSERT_TRUE(plan.error_page_html.has_value());
    // The message goes into HTML, so markup characters must arrive as entities or the text would
    // be read as tags.
    EXPECT_NE(plan.error_page_html->find("&lt;bad&gt; &amp; &#39;worse&#39;"), std::string::npos);
    EXPECT_NE(plan.error_page_html->find("<title>QX App failed to start</title>"), std::string::npos);
    EXPECT_EQ(plan.origin, ResourceOrigin::ExternalQxr);  // the rest of the plan stays
  }
}

TEST(PrepareLaunch, RecordsTheEntryFailureAsTheStartupError) {
  // prepare_launch hands back a plan in either case; a bad entry is stored in startup_error, not
  // returned as a failure.
  LaunchPlan plan = prepare_launch(plan_with("static", "/pages/a.html"));
  EXPECT_FALSE(plan.startup_error.has_value());
  plan = prepare_launch(plan_with("static", "/nope.html"));
  EXPECT_EQ(plan.startup_error.value_or(""), "Configuration error: entry resource does not exist: nope.html");
  EXPECT_TRUE(plan.error_page_html.has_value());
}

// False for a path that does not exist and for any other stat failure. stat follows links, so a
// link to a directory counts as one.
bool dir_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows the shared_ptr count: the plan and the test hold the guard, then the plan alone, then
// the plan and `held`. stop_services drops the plan's share, and the directory goes when `held`
// drops the last one.
TEST(StopServices, ReleasesTheServiceOnceAndTheLastHolderRemovesItsDirectory) {
  test::TempDir tmp;
  const std::string dir = tmp.file("server-copy");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A file inside means that a plain rmdir would fail; the guard has to empty the directory first.
  test::write_file(dir + "/server.qx", std::string_view("println 1"));
  auto guard = std::make_shared<TempDirGuard>(dir);
  // Observes the guard without keeping it alive, so expired() proves that no holder is left.
  std::weak_ptr<TempDirGuard> watch = guard;
  {
    LaunchPlan plan = plan_with("static", "index.html");
    plan.local_service = LocalService{std::nullopt, guard};
    guard.reset();
    LaunchPlan other = plan_with("static", "index.html");
    auto held = plan.local_service->dir;  // e.g. a request still in progress
    plan.stop_services();
    EXPECT_FALSE(plan.local_service.has_value());
    EXPECT_TRUE(dir_exists(dir));
    plan.stop_services();  // nothing left to stop
    held.reset();
    EXPECT_FALSE(dir_exists(dir));
    EXPECT_TRUE(watch.expired());
  }

  // Replacing a plan and releasing one stop their services too.
  for (int replace = 0; replace < 2; ++replace) {
    // mkdir fails on an existing path, so this also depends on the previous step having removed
    // the directory.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    {
      LaunchPlan plan = plan_with("static", "index.html");
      plan.local_service = LocalService{std::nullopt, std::make_shared<TempDirGuard>(dir)};
      // The first pass relies on the destructor at the end of the scope. The second assigns over
      // the plan, and the old directory must be gone at once, while the variable still lives.
      if (replace) {
        plan = plan_with("static", "index.html");
        EXPECT_FALSE(dir_exists(dir));
      }
    }
    EXPECT_FALSE(dir_exists(dir));
  }
}

// One link points to a directory and sits a level down, the other points to a file at the top.
// Removal that followed either of them would delete keep.txt.
TEST(StopServices, TheGuardRemovesLinksNotWhatTheyPointAt) {
  test::TempDir tmp;
  const std::string outside = tmp.file("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  test::write_file(outside + "/keep.txt", std::string_view("k"));
  const std::string copy = tmp.file("copy");
  ASSERT_EQ(::mkdir(copy.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((copy + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (copy + "/sub/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (copy + "/file-link").c_str()), 0);
  { TempDirGuard guard(copy); }
  struct stat st;
  // lstat looks at the path itself, so even a dangling link left there would be noticed.
  EXPECT_NE(::lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(test::read_file(outside + "/keep.txt"), "k");
}

TEST(StopServices, AGuardWithoutPathLeavesTheProjectDirectory) {
  test::TempDir tmp;
  { TempDirGuard guard(std::nullopt); }
  { LaunchPlan plan(Vfs(DirectorySource{tmp.path()}), tmp.path(), AppJson{}, ResourceOrigin::DevelopmentDirectory);
    // The plan's project directory is the temporary directory itself. Destroying the plan must
    // leave it alone, because removal depends on the guard's path and not on project_dir.
    plan.local_service = LocalService{std::nullopt, std::make_shared<TempDirGuard>(std::nullopt)}; }
  EXPECT_TRUE(dir_exists(tmp.path()));
}

TEST(LoadProject, ABrokenAppJsonGivesTheErrorPlanKeepingThePreviousWindow) {
  test::TempDir tmp;
  AppJson previous;
  previous.window.width = 1234;
  previous.window.height = 567;
  previous.window.always_on_top = true;
  previous.dev = DevConfig{false, 42, true, false};

  // No app.json has been written yet, so reading it fails with an I/O error. Without a previous
  // window the error plan falls back to a width of 800.
  LaunchPlan missing = load_project(tmp.path());
  EXPECT_EQ(missing.origin, ResourceOrigin::DevelopmentDirectory);
  EXPECT_EQ(missing.project_dir, tmp.path());
  EXPECT_TRUE(std::holds_alternative<DirectorySource>(missing.vfs.source()));
  EXPECT_EQ(missing.config.app.title, "QX App Error");
  EXPECT_EQ(missing.config.window.width, 800u);
  ASSERT_TRUE(missing.startup_error.has_value());
  EXPECT_EQ(missing.startup_error->rfind("I/O error: ", 0), 0u) << *missing.startup_error;

  // This is well-formed JSON, but a negative width is rejected and reported under the same "JSON
  // parse error" kind as bad syntax.
  test::write_file(tmp.file("app.json"), std::string_view("{\"window\": {\"width\": -1}}"));
  LaunchPlan kept = load_project_with_window(tmp.path(), previous);
  ASSERT_TRUE(kept.startup_error.has_value());
  EXPECT_EQ(kept.startup_error->rfind("JSON parse error: ", 0), 0u) << *kept.startup_error;
  EXPECT_EQ(kept.config.app.title, "QX App Error");
  EXPECT_EQ(kept.config.app.entry, "__qx_error__/error.html");
  EXPECT_EQ(kept.config.window.width, 1234u);
  EXPECT_EQ(kept.config.window.height, 567u);
  EXPECT_TRUE(kept.config.window.always_on_top);
  EXPECT_EQ(kept.config.dev.delay, 42u);
  EXPECT_FALSE(kept.config.dev.watch);
  EXPECT_TRUE(kept.config.dev.devtools);

  test::write_file(tmp.file("app.json"), std::string_view("{\"app\": {\"title\": \"Mine\"}}"));
  test::write_file(tmp.file("index.html"), std::string_view("<p>"));
  LaunchPlan good = load_project_with_window(tmp.path(), previous);
  EXPECT_FALSE(good.startup_error.has_value());
  EXPECT_EQ(good.config.app.title, "Mine");
  EXPECT_EQ(good.config.window.width, 800u);  // the previous window is only for error plans
}

// The exception leaves while the guard is held and the title is already changed. Later lock
// attempts get an error instead of access to that half-changed plan.
TEST(AppStateLock, AThrowUnderTheLockPoisonsThePlan) {
  AppState state(plan_with("static", "index.html"), true);
  EXPECT_THROW(
      {
        auto guard = lock_runtime_state(state);
        ASSERT_TRUE(guard.ok());
        guard.value()->config.app.title = "half-way";
        throw std::runtime_error("x");
      },
      std::runtime_error);
  auto again = lock_runtime_state(state);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "Runtime error: desktop runtime state lock is poisoned");
  // Read straight from the state without the lock, so it stays readable after the poisoning.
  EXPECT_TRUE(state.dev_project);
}

}  // namespace
}  // namespace qx
