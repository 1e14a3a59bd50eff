// The page commands in a real desktop run inside this process: the shell
// module, the page wiring, the dispatcher and the App VM of a project's
// main.qx, with scripts run in the main web view through
// webkit_web_view_call_async_javascript_function while the shell's loop runs.
// The loop owns the main thread, so the tests run on a thread of their own and
// hand every GTK or WebKit step to the loop. Run under tests/gui/headless.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/commands/page_wiring.h"
#include "app/desktop_runner.h"
#include "app/desktop_shell.h"
#include "libs/libs.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Generous: the CI machine runs eight test jobs at once under ASan.
constexpr auto kDeadline = 60s;

test::TempDir& project() {
  static test::TempDir dir;
  return dir;
}
std::string marks_dir() { return project().file("marks"); }

// A step on the loop's thread; the caller waits for its value. The step may
// outlive a caller that gave up, so it owns what it needs.
template <class T>
std::optional<T> on_gui(std::function<T()> step) {
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  auto* job = new std::function<void()>([done, step = std::move(step)] { done->set_value(step()); });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  if (result.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
  return result.get();
}

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The main window's web view, found once among the first toplevels (the
// inspector's window comes later). GUI thread only.
WebKitWebView* main_view() {
  static WebKitWebView* view = nullptr;
  if (view) return view;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !view; w = w->next) view = find_view(GTK_WIDGET(w->data));
  g_list_free(windows);
  if (view) g_object_ref(view);
  return view;
}

// Runs BODY (an async function's body) in the main view's page and returns
// the JSON text of {ok: value} or {error: text}. A document replaced while
// the script runs never answers: WAIT bounds that.
std::string page(const std::string& body, std::chrono::milliseconds wait = kDeadline) {
  std::string wrapped = "try { return JSON.stringify({ok: await (async () => {" + body +
                        "})()}); } catch (e) { return JSON.stringify({error: String(e)}); }";
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = done->get_future();
  bool started = on_gui<bool>([done, wrapped] {
                   WebKitWebView* view = main_view();
                   if (!view) return false;
                   webkit_web_view_call_async_javascript_function(
                       view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                       [](GObject* source, GAsyncResult* res, gpointer data) {
                         auto* promise = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
                         GError* error = nullptr;
                         JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                             WEBKIT_WEB_VIEW(source), res, &error);
                         std::string text;
                         if (!value) {
                           text = std::string("script failed: ") + (error ? error->message : "?");
                           g_clear_error(&error);
                         } else {
                           char* s = jsc_value_to_string(value);
                           text = s ? s : "";
                           g_free(s);
                           g_object_unref(value);
                         }
                         (*promise)->set_value(text);
                         delete promise;
                       },
                       new std::shared_ptr<std::promise<std::string>>(done));
                   return true;
                 }).value_or(false);
  if (!started) return "no web view";
  if (result.wait_for(wait) != std::future_status::ready) return "no answer in time";
  return result.get();
}

template <class F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + kDeadline; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);  // polling interval
  }
  return done();
}

std::string view_uri() {
  return on_gui<std::string>([] {
           WebKitWebView* view = main_view();
           const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
           return std::string(uri ? uri : "");
         }).value_or("");
}

void load(const std::string& uri) {
  on_gui<bool>([uri] {
    webkit_web_view_load_uri(main_view(), uri.c_str());
    return true;
  });
}

// The view's URI changes when a load starts, so the document left behind is
// marked first: the new one has loaded when it has no mark and is complete.
bool loaded(const std::string& uri) {
  return eventually([&] {
    return view_uri() == uri &&
           page("return document.readyState === 'complete' && !window.__left", 2s) == R"({"ok":true})";
  });
}

bool navigate(const std::string& uri) {
  if (page("window.__left = 1; return 1") != R"({"ok":1})") return false;
  load(uri);
  return loaded(uri);
}

std::string start_uri;

bool marked(const std::string& name) { return std::filesystem::exists(marks_dir() + "/" + name); }

struct Case {
  std::string body;
  std::string expected;
};

// qx.call and the app commands, answered through the real road.
TEST(PageCalls, AnswersOfTheCommands) {
  const Case cases[] = {
      {"return await window.qx.call('add', 2, 40)", R"({"ok":42})"},
      {"return await qx.call(' add ', 1, 2)", R"({"ok":3})"},
      {"return await qx.call('nope')", R"({"error":"VM error @0: Callable QX function not found `nope`"})"},
      {"return await qx.call('echo', {a: [1, 'x', null]})", R"({"ok":{"a":[1,"x",null]}})"},
      {"return await qx.app.platform()", R"({"ok":"linux"})"},
      {"return await qx.app.engine_version()", R"({"ok":"1.1.3"})"},
      {"return await qx.app.args()", R"({"ok":["alpha","b c"]})"},
      {"return await qx.app.version()", R"({"ok":"2.5.0"})"},
      {"return qx.events.on_backend(5)", R"({"error":"Error: Event callback must be a function"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(page(c.body), c.expected) << c.body;
}

// The backend event arrives before the answer, with the name as sent.
TEST(PageCalls, BackendEventComesBeforeTheAnswer) {
  std::string got = page(R"(
    const seen = [];
    const off = qx.events.on_backend(e => seen.push(e));
    const t0 = Date.now();
    const value = await qx.call(' add ', 2, 40);
    const atAnswer = seen.slice();
    const failed = await qx.call('nope').catch(e => 'rejected');
    await new Promise(r => setTimeout(r, 0));
    off();
    const t1 = Date.now();
    const e = atAnswer[0] || {};
    return {value, failed, count: atAnswer.length, name: e.name, ok: e.ok,
            inTime: e.at >= t0 && e.at <= t1, second: seen[1] && [seen[1].name, seen[1].ok],
            keys: Object.keys(e)};
  )");
  EXPECT_EQ(got, R"({"ok":{"value":42,"failed":"rejected","count":1,"name":" add ","ok":true,"inTime":true,)"
                 R"("second":["nope",false],"keys":["name","ok","at"]}})");
}

// 128 calls in flight: each promise gets its own answer, and the page stays
// responsive to the app commands meanwhile.
TEST(PageCalls, CallsInFlightGetTheirOwnAnswers) {
  std::string got = page(R"(
    const calls = [];
    for (let i = 0; i < 128; i++) calls.push(qx.call('echo', {i, s: 'v' + i}));
    const platform = qx.app.platform();
    const answers = await Promise.all(calls);
    const mixed = answers.filter((a, i) => a.i !== i || a.s !== 'v' + i).length;
    return {n: answers.length, mixed, platform: await platform};
  )");
  EXPECT_EQ(got, R"({"ok":{"n":128,"mixed":0,"platform":"linux"}})");
}

// With calls in flight, a call's event can wait behind the page events still
// being run; its answer still comes after it.
TEST(PageCalls, EveryAnswerFollowsItsEventWithCallsInFlight) {
  std::string got = page(R"(
    const seen = {events: 0, answers: 0, early: 0};
    const off = qx.events.on_backend(e => { if (e.name === 'echo') seen.events++; });
    const calls = [];
    for (let i = 0; i < 128; i++)
      calls.push(qx.call('echo', i).then(v => { if (seen.events < ++seen.answers) seen.early++; return v; }));
    await Promise.all(calls);
    off();
    return {answers: seen.answers, early: seen.early};
  )");
  EXPECT_EQ(got, R"({"ok":{"answers":128,"early":0}})");
}

// A page that goes away with a call in flight: the answer goes to a gone
// document, nothing breaks, and the next document's calls are its own.
TEST(PageCalls, ReloadWhileACallIsInFlight) {
  ASSERT_EQ(page("window.__left = 1; qx.call('slow', 'reload-race'); setTimeout(() => location.reload(), 0); return 1"),
            R"({"ok":1})");
  ASSERT_TRUE(eventually([] { return marked("reload-race"); })) << "the slow call ran";
  ASSERT_TRUE(loaded(start_uri));
  EXPECT_EQ(page("return await qx.call('add', 20, 22)"), R"({"ok":42})");
}

// A foreign page in the main window (a loopback http server's): the bridge is
// there, but nothing runs and no event comes.
class HttpServer {
 public:
  explicit HttpServer(const std::string& dir) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
             dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    FILE* f = fdopen(out[0], "r");
    char line[256];
    if (f && std::fgets(line, sizeof line, f)) std::sscanf(line, "Serving HTTP on %*s port %d", &port_);
    if (f) std::fclose(f);
  }
  ~HttpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(PageCalls, ForeignPageAndFramesRunNothing) {
  test::TempDir site;
  test::write_file(site.file("foreign.html"), std::string_view("<!doctype html><p>foreign</p>"));
  // Would post to the handler itself, as any frame could if its world had
  // one, and tells its parent.
  test::write_file(site.file("frame.html"), std::string_view(R"(<!doctype html><script>
    const h = window.webkit && webkit.messageHandlers.qx;
    if (!h) parent.postMessage({bridge: typeof window.__QX_IPC__, got: typeof window.webkit}, "*");
    else h.postMessage(JSON.stringify(
        {key: "", url: location.href, cmd: "qx_call", args: {name: "mark", args: ["http-frame"]}}))
      .then(r => parent.postMessage({bridge: typeof window.__QX_IPC__, got: r}, "*"),
            e => parent.postMessage({bridge: typeof window.__QX_IPC__, error: String(e)}, "*"));
    </script>)"));
  HttpServer server(site.path());
  ASSERT_GT(server.port(), 0);
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

  // Frames in the application's own page: one of its origin, one foreign.
  for (const std::string& src : {std::string("frame.html"), origin + "/frame.html"}) {
    std::string got = page(R"(
      const answer = new Promise(r => addEventListener('message', e => r(e.data), {once: true}));
      const f = document.createElement('iframe');
      f.src = ')" + src + R"(';
      document.body.appendChild(f);
      const data = await answer;
      f.remove();
      return data;
    )");
    EXPECT_EQ(got, R"({"ok":{"bridge":"undefined","got":"undefined"}})") << src;
  }

  ASSERT_TRUE(navigate(origin + "/foreign.html"));
  std::string got = page(R"(
    const seen = [];
    qx.events.on_backend(e => seen.push(e));
    const call = await qx.call('mark', 'foreign').catch(e => String(e));
    const app = await qx.app.platform().catch(e => String(e));
    await new Promise(r => setTimeout(r, 0));
    return {call, app, events: seen.length};
  )");
  EXPECT_EQ(got, R"({"ok":{"call":"Command qx_call not allowed by ACL","app":"Command app_platform not allowed by ACL",)"
                 R"("events":0}})");

  ASSERT_TRUE(navigate(start_uri));
  EXPECT_EQ(page("return await qx.call('add', 1, 1)"), R"({"ok":2})");
  EXPECT_FALSE(marked("foreign"));
  EXPECT_FALSE(marked("frame"));
  EXPECT_FALSE(marked("http-frame"));
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// F12 with dev.devtools: the keys' script asks window_open_devtools, whose
// inspector then shows in a window of its own.
TEST(PageCalls, F12OpensTheDeveloperTools) {
  ASSERT_TRUE(on_gui<bool>([] {
    gtk_widget_grab_focus(GTK_WIDGET(main_view()));
    return true;
  }));
  auto shown = [] {
    return on_gui<bool>([] { return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(main_view())) != nullptr; })
        .value_or(false);
  };
  ASSERT_FALSE(shown());
  ASSERT_EQ(page("window.__keys = 0; addEventListener('keydown', e => { if (e.key === 'F12') window.__keys++; });"
                 "return 1"),
            R"({"ok":1})");
  std::string wid = command_output("xdotool search --onlyvisible --pid " + std::to_string(getpid()));
  ASSERT_FALSE(wid.empty());
  std::string keys = "xdotool windowfocus --sync " + wid.substr(0, wid.find('\n')) + " key F12";
  ASSERT_EQ(std::system(keys.c_str()), 0) << keys;
  EXPECT_TRUE(eventually(shown)) << "no inspector after F12; the page saw " << page("return window.__keys");
  on_gui<bool>([] {
    webkit_web_inspector_close(webkit_web_view_get_inspector(main_view()));
    return true;
  });
}

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  using qx::project;
  qx::register_library_modules();
  fs::create_directories(qx::marks_dir());
  qx::test::write_file(project().file("app.json"),
                       std::string_view(R"({"app": {"name": "Page Probe", "version": "2.5.0", "entry": "index.html"},)"
                                        R"( "dev": {"devtools": true, "watch": false}})"));
  qx::test::write_file(project().file("index.html"), std::string_view("<!doctype html><html><body><p>probe</p></body></html>"));
  qx::test::write_file(project().file("frame.html"), std::string_view(R"(<!doctype html><script>
    const h = window.webkit && webkit.messageHandlers.qx;
    if (!h) parent.postMessage({bridge: typeof window.__QX_IPC__, got: typeof window.webkit}, "*");
    else h.postMessage(JSON.stringify(
        {key: "", url: location.href, cmd: "qx_call", args: {name: "mark", args: ["frame"]}}))
      .then(r => parent.postMessage({bridge: typeof window.__QX_IPC__, got: r}, "*"));
    </script>)"));
  std::string marks = qx::marks_dir() + "/";
  qx::test::write_file(project().file("main.qx"),
                       "fn add(a, b) { return a + b }\n"
                       "fn echo(x) { return x }\n"
                       "fn mark(name) { fs(\"" + marks + "\" + name).write(name) }\n"
                       "fn slow(name) {\n  mark(name)\n  sleep(200)\n  return name\n}\n");
  qx::set_desktop_wiring(&qx::wire_page_commands);
  static int status = 1;
  std::thread tests([] {
    // Until the first document has its bridge.
    bool ready = qx::eventually([] {
      std::string uri = qx::view_uri();
      if (uri.empty() || qx::page("return typeof window.qx", 2s) != R"({"ok":"object"})") return false;
      qx::start_uri = uri;
      return true;
    });
    if (!ready) {
      std::fprintf(stderr, "the main window's page never had its bridge\n");
    } else {
      status = RUN_ALL_TESTS();
    }
    std::fflush(stdout);
    if (qx::DesktopShell* shell = qx::DesktopShell::current()) shell->quit(status);
    else _exit(1);
  });
  tests.detach();
  // Ends the process with the loop's status.
  auto failed = qx::run_desktop_app(project().path(), {"alpha", "b c"});
  std::fprintf(stderr, "the desktop run failed: %s\n", failed.ok() ? "?" : failed.error().display().c_str());
  _exit(1);
}
