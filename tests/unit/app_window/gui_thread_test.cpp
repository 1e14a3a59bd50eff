// Where a page's window command runs: one that only works the window runs in
// place when its message arrives on the GUI thread, with the same steps and
// answers as on the pool; so do the application's fixed facts and qx_call;
// close handling, the close mode, the tray, drag, devtools, quit and every
// other command still go through the pool.
#include <gtest/gtest.h>

#include <atomic>

#include "app/commands/ipc_message.h"
#include "window_fixture.h"

namespace qx {
namespace {

// The pool, counting what is posted to it.
class CountingPool final : public Executor {
 public:
  void post(std::function<void()> job) override {
    posts.fetch_add(1);
    IpcPool::shared().post(std::move(job));
  }
  std::atomic<int> posts{0};
};

class GuiThreadTest : public test::WindowCommandTest {
 protected:
  struct Outcome {
    int posts;
    std::optional<std::string> at_return;  // the answer already there when the handler returned
    std::string answer;
  };

  Outcome send(const std::string& cmd, const std::string& args, bool gui_thread,
               std::function<Result<void>(unsigned)> capability = [](unsigned) { return Result<void>(); }) {
    CountingPool pool;
    CommandEnv env{state_, app_, pool, std::move(capability)};
    env.api_state = &api_;
    PageEventListeners listeners;
    PageMessageSource source{kKey,      kPage, std::make_shared<test::FakeWindow>("main", events_),
                             &listeners, &allowed_, gui_thread};
    const std::string text = R"({"key":")" + std::string(kKey) + R"(","url":")" + std::string(kPage) +
                             R"(","cmd":")" + cmd + R"(","args":)" + args + "}";
    test::Answer answer;
    handle_page_message(env, text, source, answer.responder());
    Outcome out{0, answer.now(), answer.wait().value_or("no answer")};
    out.posts = pool.posts.load();
    return out;
  }

  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  static constexpr std::string_view kPage = "qx://app/index.html";
  AccessCheck allowed_ = [](std::string_view, std::string_view, std::string_view, const LaunchPlan&) { return true; };
};

TEST_F(GuiThreadTest, WindowWorkRunsInPlaceTheRestOnThePool) {
  const struct {
    const char* cmd;
    const char* args;
    bool in_place;
    const char* answer;
  } cases[] = {
      {"window_set_title", R"({"title":"t"})", true, "ok null"},
      {"window_set_size", R"({"width":640,"height":480})", true, "ok null"},
      {"window_is_visible", "{}", true, "ok false"},
      {"window_restore", "{}", true, "ok null"},
      {"window_start_resize", R"({"edge":"top"})", true, "ok null"},
      // The first failure answers, in place too.
      {"window_set_title", "{}", true,
       "error invalid args `title` for command `window_set_title`: command window_set_title missing required key title"},
      {"window_set_size", R"({"width":0,"height":600})", true, "error Window width and height must be greater than 0"},
      // Close handling, the close state and mode (tray), drag, devtools, tray.
      {"window_close", "{}", false, "ok null"},
      {"window_close_now", "{}", false, "ok null"},
      {"window_set_close_intercept", R"({"enabled":false})", false, "ok null"},
      {"window_set_close_mode", R"({"mode":"exit"})", false, "ok null"},
      {"window_drag", "{}", false, "ok null"},
      {"window_open_devtools", "{}", false, "error dev.devtools is disabled; developer tools cannot be opened"},
      {"tray_set_tooltip", R"({"text":" "})", false, "error Tray tooltip cannot be empty"},
      {"app_quit", "{}", false, "ok null"},
      // The application's fixed facts, and qx_call, which only queues its
      // call (here refused at once: the plan has no worker).
      {"app_platform", "{}", true, "ok \"linux\""},
      {"app_engine_version", "{}", true, "ok \"1.1.3\""},
      {"app_args", "{}", true, "ok []"},
      {"qx_call", R"({"name":"f","args":[]})", true,
       "error The current application has no app.main configured, so QX functions cannot be called"},
      {"qx_call", R"({"args":[]})", true,
       "error invalid args `name` for command `qx_call`: command qx_call missing required key name"},
  };
  for (const auto& c : cases) {
    const Outcome got = send(c.cmd, c.args, true);
    EXPECT_EQ(got.answer, c.answer) << c.cmd << " " << c.args;
    // window_drag goes twice: to the pool, then as an asynchronous row.
    EXPECT_EQ(got.posts > 0, !c.in_place) << c.cmd;
    if (c.in_place) {
      EXPECT_EQ(got.at_return, std::optional<std::string>(c.answer)) << c.cmd;
    }
  }
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"title t", "size 640x480", "is_visible", "show", "unminimize",
                                                     "unmaximize", "focus", "resize 0", "close", "close", "drag"}));
}

TEST_F(GuiThreadTest, OffTheGuiThreadWindowWorkGoesToThePool) {
  const Outcome got = send("window_set_title", R"({"title":"t"})", false);
  EXPECT_EQ(got.answer, "ok null");
  EXPECT_EQ(got.posts, 1);
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"title t"}));
}

TEST_F(GuiThreadTest, InPlaceCommandsKeepArgumentsBeforeTheCheck) {
  const auto denied = [](unsigned) -> Result<void> { return err(std::string("Permission denied: desktop")); };
  EXPECT_EQ(send("window_set_title", "{}", true, denied).answer,
            "error invalid args `title` for command `window_set_title`: command window_set_title missing required key "
            "title");
  const Outcome got = send("window_set_title", R"({"title":"t"})", true, denied);
  EXPECT_EQ(got.answer, "error Permission denied: desktop");
  EXPECT_EQ(got.posts, 0);
  EXPECT_TRUE(window_.calls.empty());
}

}  // namespace
}  // namespace qx
