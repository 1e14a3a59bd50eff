// Development mode: the watch filter as a table, the roots a project's
// patterns give, reloads driven with a stand-in window (new plan, kept
// arguments, settings and navigation, the refusals), and the thread on a
// real project directory (quiet time, unwatched edits, its stop).
#include "app/runtime/devwatch/dev_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/app_vm.h"
#include "libs/libs.h"
#include "net/net_module.h"
#include "net/web_hooks.h"
#include "web/web_runtime.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using test::TempDir;

// Exercises development-mode reloading at four depths: the path filter on hand-built state, single
// reloads against a fake window, the registration of watch roots, and the whole thread on real
// files. The reload tests rewrite project files, reload on the test's own thread, then read the
// outcome from what Printed collected, what FakeReloadWindow logged and what a script function
// answers through the live worker. The thread test has no such direct call, so it counts
// completion lines instead. This first helper compiles both pattern lists against the project
// directory without starting a watcher.
DevWatchState state_for(const std::string& dir, bool enabled, const std::vector<std::string>& watch,
                        const std::vector<std::string>& exclude) {
  DevWatchState s;
  s.project_dir = dir;
  s.watch_enabled = enabled;
  auto w = compile_resource_globs(dir, watch);
  auto e = compile_resource_globs(dir, exclude);
  EXPECT_TRUE(w.ok() && e.ok());
  s.watch = std::move(w).value();
  s.exclude = std::move(e).value();
  return s;
}

// app.json passes whatever the flag and even when it is excluded. The path is normalized as text
// first: sub/../app.json counts although no sub exists here, and a bare relative name is taken as
// one inside the project.
TEST(DevWatchFilter, Table) {
  TempDir dir;
  const std::string p = dir.path();
  struct Case {
    bool enabled;
    std::vector<std::string> watch, exclude, paths;
    bool reload;
  };
  const Case cases[] = {
      {false, {}, {"app.json"}, {p + "/app.json"}, true},
      {true, {}, {"app.json"}, {p + "/app.json"}, true},
      {false, {}, {}, {p + "/sub/../app.json"}, true},
      {false, {}, {}, {"app.json"}, true},
      {false, {"**"}, {}, {p + "/index.html"}, false},
      {true, {"**"}, {}, {p + "/../other/x"}, false},
      {true, {"**"}, {}, {"/elsewhere/x"}, false},
      {true, {"**"}, {}, {p}, false},
      {true, {"**"}, {}, {"/../x"}, false},
      {true, {"assets/**"}, {}, {p + "/assets/img/a.png"}, true},
      {true, {"assets/**"}, {}, {p + "/assets/new"}, true},
      {true, {"assets/**"}, {}, {p + "/src/x.js"}, false},
      {true, {"assets/**"}, {"assets/tmp/*"}, {p + "/assets/tmp/a.txt"}, false},
      {true, {"assets/**"}, {"assets/tmp/*"}, {p + "/assets/a.txt"}, true},
      {true, {"assets/**"}, {"assets/tmp"}, {p + "/assets/tmp/a.txt"}, true},
      {true, {"assets/**"}, {"assets/tmp/"}, {p + "/assets/tmp/a.txt"}, false},
      {true, {"index.html"}, {}, {p + "/index.html"}, true},
      {true, {"index.html"}, {}, {p + "/index.html.bak"}, false},
      {true, {"*.html"}, {}, {p + "/deep/er/x.bin"}, true},
      {true, {"src/**/*.qx"}, {}, {p + "/src/a/notes.txt"}, true},
      {true, {"index.html"}, {}, {p + "/x", p + "/y", p + "/index.html"}, true},
  };
  for (const Case& c : cases) {
    DevWatchState s = state_for(p, c.enabled, c.watch, c.exclude);
    EXPECT_EQ(dev_watch_should_reload(s, c.paths), c.reload)
        << testing::PrintToString(c.paths) << " watch " << testing::PrintToString(c.watch) << " exclude "
        << testing::PrintToString(c.exclude);
  }
}

// Records what the reload asked of the window.
class FakeReloadWindow final : public ReloadWindow {
 public:
  // False stands for a window that has gone, and nothing is logged for it. Since eval logs without
  // looking at `open`, an empty log after a reload of a closed window also shows that no script
  // was sent.
  AppResult<bool> apply_settings(const AppJson& config) override {
    std::lock_guard lock(mutex);
    if (!open) return false;
    log.push_back("apply " + config.app.title + " " + std::to_string(config.window.width) + "x" +
                  std::to_string(config.window.height));
    return true;
  }
  AppResult<void> eval(const std::string& script) override {
    std::lock_guard lock(mutex);
    log.push_back("eval " + script);
    return {};
  }
  // Empties the log while handing it over, so the next check sees just the calls made since this
  // one.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(log, {});
  }
  std::mutex mutex;
  std::vector<std::string> log;
  bool open = true;
};

class Printed {
 public:
  // The printer keeps a pointer to this object, which must therefore outlive every user of it.
  // Lines are stored with their newline and a prefix for the stream, so expected texts need both,
  // as in "out ...\n".
  DevPrinter printer() {
    return [this](bool to_stderr, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back((to_stderr ? "err " : "out ") + line);
      changed_.notify_all();
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& line) {
    std::lock_guard lock(mutex_);
    return size_t(std::count(lines_.begin(), lines_.end(), line));
  }
  // Counts matching lines since the start, not since the call. To wait for one more, pass the
  // earlier count plus one; with the default of 1 a line that is already there returns at once.
  // False means the limit ran out.
  bool wait_for(const std::string& line, size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return size_t(std::count(lines_.begin(), lines_.end(), line)) >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The title goes into the JSON unescaped, so it must hold no quotes or backslashes. The fixed 640
// by 400 is what the "apply ..." lines in the tests expect.
std::string app_json(const std::string& title, uint32_t delay = 0, bool transparent = false) {
  return R"({"app": {"name": "Dev", "title": ")" + title + R"("}, "window": {"width": 640, "height": 400,
    "hide_titlebar": true, "transparent": )" + (transparent ? "true" : "false") +
         R"(}, "dev": {"delay": )" + std::to_string(delay) + R"(}, "resources": ["index.html", "main.qx"]})";
}

// Calls a script function as the page would see it: the answer comes back as JSON, so a string
// keeps its quotes and the number 1 is "1". Words in angle brackets mark the ways a call can end
// without reaching an answer.
std::string vm_call(AppState& state, const std::string& name) {
  std::shared_ptr<AppVm> vm;
  {
    // The plan is locked just long enough to copy the shared pointer. The copy keeps the worker
    // object alive for the rest of the call, even if a reload replaces the plan meanwhile.
    auto plan = lock_runtime_state(state);
    if (!plan.ok() || !(*plan)->app_vm) return "<no worker>";
    vm = (*plan)->app_vm;
  }
  auto [reply, receiver] = OneShot<VmReply>::make();
  VmCall call{name, JsonValue::make_array(), std::move(reply)};
  {
    auto guard = vm->calls.lock();
    if (!guard.has_value() || !(*guard)->has_value()) return "<closed>";
    (void)(*guard)->value().try_send(call);
  }
  // Waits after the guard on the call sender has been released, so a slow script does not hold it.
  // An empty result means the reply's sender ended without sending.
  std::optional<VmReply> got = receiver.wait();
  if (!got) return "<unanswered>";
  if (!got->ok()) return "error " + got->error();
  return json_to_value(std::move(*got).value()).to_json();
}

class DevReloadTest : public ::testing::Test {
 protected:
  // The files must be on disk before load_project reads them. Each test then changes them and
  // compares with this first state: title "One", a worker that knows first(), and no server.qx.
  DevReloadTest() {
    test::write_file(dir_.file("app.json"), app_json("One"));
    test::write_file(dir_.file("index.html"), "<p>one</p>");
    test::write_file(dir_.file("main.qx"), "fn first() { return 1 }\n");
    LaunchPlan plan = load_project(dir_.path());
    EXPECT_FALSE(plan.startup_error) << *plan.startup_error;
    // These come from the launch and stand in no project file, so a reload that built its plan
    // from the disk alone would lose them.
    plan.args = {"kept", "args"};
    state_ = std::make_unique<AppState>(std::move(plan), true);
  }
  std::string title() {
    auto plan = lock_runtime_state(*state_);
    return (*plan)->config.app.title;
  }

  TempDir dir_;
  std::unique_ptr<AppState> state_;
  FakeReloadWindow window_;
  Printed printed_;
};

TEST_F(DevReloadTest, ReloadSwapsThePlanAndSendsThePageToItsStart) {
  test::write_file(dir_.file("app.json"), app_json("Two"));
  test::write_file(dir_.file("main.qx"), "fn first() { return 1 }\nfn second() { return \"new\" }\n");
  dev_reload(*state_, window_, printed_.printer());
  EXPECT_EQ(printed_.lines(), (std::vector<std::string>{"out Development-mode hot reload complete\n"}));
  auto log = window_.taken();
  // Exactly two calls, in this order: the new settings are applied before the page is sent to its
  // start address.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "apply Two 640x400");
  EXPECT_EQ(log[1], "eval " + hot_reload_script("qx://app/"));
  EXPECT_EQ(title(), "Two");
  // second() exists only in the rewritten main.qx, so an answer proves that a worker with the new
  // source is running.
  EXPECT_EQ(vm_call(*state_, "second"), "\"new\"");
  // Locked only now, because title() and vm_call() each lock the same state themselves.
  auto plan = lock_runtime_state(*state_);
  EXPECT_EQ((*plan)->args, (std::vector<std::string>{"kept", "args"}));
}

TEST_F(DevReloadTest, RefusalsAndTheErrorPage) {
  // A refused change must leave everything as it was: no call to the window, the old title, and
  // the old worker still answering.
  test::write_file(dir_.file("app.json"), app_json("Clear", 0, true));
  dev_reload(*state_, window_, printed_.printer());
  EXPECT_EQ(printed_.lines().back(),
            "err Development-mode hot reload failed: Configuration error: window.transparent can only be applied when "
            "creating the window; restart qx_app after changing it\n");
  EXPECT_TRUE(window_.taken().empty());
  EXPECT_EQ(title(), "One") << "nothing changed";
  EXPECT_EQ(vm_call(*state_, "first"), "1");
  ::unlink(dir_.file("app.json").c_str());
  // A missing app.json is no refusal. The reload goes through with a plan that shows the error
  // page and has no worker, so the window gets both of its calls again.
  dev_reload(*state_, window_, printed_.printer());
  EXPECT_EQ(printed_.lines().back(),
            "out development-mode hot reload opened the error page: app.json does not exist: " + dir_.file("app.json") + "\n");
  EXPECT_EQ(vm_call(*state_, "first"), "<no worker>") << "the old worker was stopped";
  auto log = window_.taken();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "apply QX App Error 640x400") << "the error page keeps the window's size";
  // A closed window: the reload still completes, without navigation.
  test::write_file(dir_.file("app.json"), app_json("Back"));
  // With the window gone apply_settings returns false, yet the plan is still swapped, as the title
  // "Back" shows.
  window_.open = false;
  dev_reload(*state_, window_, printed_.printer());
  EXPECT_EQ(printed_.lines().back(), "out Development-mode hot reload complete\n");
  EXPECT_TRUE(window_.taken().empty());
  EXPECT_EQ(title(), "Back");
}

TEST_F(DevReloadTest, TheOldServerScriptsServicesStop) {
  // The comma expression runs the three installers in order and keeps the final true. Being a
  // static local, it does so once per process, even when the test is repeated.
  static const bool installed = (register_library_modules(), install_net_entry_points(), install_web_entry_points(), true);
  (void)installed;
  // Web services sign their session cookies.
  ::setenv("QX_WEB_SESSION_KEY", "a test signing key of sixty-four bytes, long enough for the web..", 0);
  // Port 0 lets the system pick a free port, so neither another program nor the previous service
  // can be in the way.
  test::write_file(dir_.file("server.qx"),
                   "net.listen({type: \"web\", bind: \"127.0.0.1:0\", sites: [{root: \"www/\"}]})\n");
  ::mkdir(dir_.file("www").c_str(), 0755);
  const uint64_t before = web_service_count();
  dev_reload(*state_, window_, printed_.printer());
  ASSERT_EQ(printed_.lines().back(), "out Development-mode hot reload complete\n");
  EXPECT_EQ(web_service_count(), 1u);
  // Nothing on disk has changed, so the same script runs again. A count of 2 would mean that the
  // first service outlived its plan.
  dev_reload(*state_, window_, printed_.printer());
  EXPECT_EQ(web_service_count(), 1u) << "the first service was stopped before the second started; before: " << before;
  ::unlink(dir_.file("server.qx").c_str());
  // Without server.qx nothing replaces the running service, and the reload must still stop it.
  dev_reload(*state_, window_, printed_.printer());
  EXPECT_EQ(web_service_count(), 0u);
}

TEST(DevWatchRoots, PatternsGiveTheirNearestDirectories) {
  TempDir dir;
  const std::string p = dir.path();
  for (const char* d : {"/src", "/src/lib", "/assets", "/docs"}) ::mkdir((p + d).c_str(), 0755);
  test::write_file(p + "/docs/readme.txt", "r");
  test::write_file(p + "/app.json", R"({"app": {"name": "R", "icon": "docs/app.ico"},
    "resources": ["src/**/*.qx", "**/*.css", "assets", "missing/later.txt", "docs/readme.txt"]})");
  test::write_file(p + "/index.html", "<p>");
  AppState state(load_project(p), true);
  Printed printed;
  // The callback ignores events, as only the registered roots are looked at here.
  auto watcher = fswatch::FileWatcher::create([](auto) {});
  ASSERT_TRUE(watcher.ok());
  WatchRoots registered;
  auto spec = watch_project_paths(state, **watcher, registered);
  ASSERT_TRUE(spec.ok()) << spec.error().display();
  char real[PATH_MAX];
  // The registered roots carry resolved paths. Resolving the expected ones too keeps the test
  // right when the temporary directory is reached through a symbolic link.
  ASSERT_NE(::realpath(p.c_str(), real), nullptr);
  const std::string c = real;
  // A named file gives its folder without recursion; **/*.css and a file
  // not there yet give the project directory alone, without recursion.
  const WatchRoots expected = {{c, false}, {c + "/assets", true}, {c + "/docs", false}, {c + "/src", true}};
  // src/lib gets no entry of its own, since src is registered with recursion.
  EXPECT_EQ(registered, expected);
  EXPECT_EQ((*watcher)->roots().size(), 4u);
  // Watching off: the project directory alone.
  test::write_file(p + "/app.json", R"({"app": {"name": "R"}, "dev": {"watch": false}, "resources": ["src/**"]})");
  AppState off(load_project(p), true);
  // Gets the same watcher and the same list as before, so the three roots no longer wanted must be
  // dropped from both.
  auto again = watch_project_paths(off, **watcher, registered);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(registered, (WatchRoots{{c, false}}));
  EXPECT_EQ((*watcher)->roots(), (std::vector<std::pair<std::string, bool>>{{c, false}}));
  EXPECT_FALSE(again->watch_enabled);
}

TEST(DevWatchThread, QuietTimeCollapsesSavesAndUnwatchedEditsDoNothing) {
  TempDir dir;
  test::write_file(dir.file("app.json"), app_json("T", 300));
  test::write_file(dir.file("index.html"), "<p>");
  test::write_file(dir.file("main.qx"), "fn f() { return 0 }\n");
  AppState state(load_project(dir.path()), true);
  FakeReloadWindow window;
  Printed printed;
  auto channel = std::make_shared<DevWatchChannel>();
  // The thread borrows the state, the window and the printer's target by reference, so it has to
  // be joined before they go out of scope.
  std::thread thread([&] { dev_watch_thread(state, window, printed.printer(), channel); });
  const std::string done = "out Development-mode hot reload complete\n";
  // Ready once a change of app.json (which always counts) has reloaded.
  bool ready = false;
  // A write made before the thread has registered its watches raises no event. The file is
  // therefore written again, up to 60 times with two seconds each, until a reload shows that the
  // watches are in place.
  for (int i = 0; i < 60 && !ready; ++i) {
    test::write_file(dir.file("app.json"), app_json("T", 300));
    ready = printed.wait_for(done, 1, std::chrono::seconds(2));
  }
  ASSERT_TRUE(ready);
  // Past the quiet time and the new registrations.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  // Counted after the pause, since the repeated writes above may have caused more than one reload.
  const size_t before = printed.count(done);
  test::write_file(dir.file("notes.txt"), "not a resource");
  for (int i = 0; i < 10; ++i) test::write_file(dir.file("main.qx"), "fn f() { return " + std::to_string(i) + " }\n");
  ASSERT_TRUE(printed.wait_for(done, before + 1));
  // The last save returns 9, so this answer shows that the reload read the file after the final
  // write and not after an earlier one.
  EXPECT_EQ(vm_call(state, "f"), "9");
  // More time than the quiet time: still one reload for the ten saves, none
  // for the file outside the resources.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(printed.count(done), before + 1) << testing::PrintToString(printed.lines());
  test::write_file(dir.file("notes.txt"), "still not");
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(printed.count(done), before + 1);
  channel->close();
  // Joined before the output is read, so that the thread's closing message is already there.
  thread.join();
  EXPECT_EQ(printed.lines().back(),
            "err Development-mode file watcher stopped: Runtime error: File-watch event channel has closed\n");
}

}  // namespace
}  // namespace qx
