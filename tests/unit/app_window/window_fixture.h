/*
 * Turns a command name and JSON text into a dispatcher call and hands the answer back as one
 * string, so tests compare plain text. On the way the window lookup makes a new FakeWindowOps for
 * the label "main"; the handles write to the fixture's one FakeWindowLog, which outlives them.
 * Tests set failures, flags and geometry in that log before a run and read the calls after it. The
 * lookup and the tray enabler are hooks outside the fixture, so the destructor must clear them.
 */
#pragma once
// A window that records what it was asked and fails what a test says, and
// a fixture that runs commands through the real dispatcher with it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../app_commands/fakes.h"
#include "app/api/window/api_state.h"
#include "app/api/window/window_commands.h"
#include "app/commands/dispatcher.h"
#include "app/commands/ipc_pool.h"
#include "app/launch_plan.h"
#include "app/runtime.h"
#include "value/json.h"
#include "zip_fixture.h"

namespace qx::test {

// What the fake window was asked, shared by every handle of it.
struct FakeWindowLog {
  // In the order asked, each entry a name, then a blank and the arguments if there are any.
  // Refused calls are listed too.
  std::vector<std::string> calls;
  std::set<std::string> failing;  // operation names that fail with "boom"
  WindowGeometry geometry;
  std::map<std::string, bool> flags;  // what the is_* reads answer
  bool exists = true;
};

// Holds nothing but a reference to the log, so a handle can be made and dropped for each command,
// as long as the log lives longer.
class FakeWindowOps final : public WindowOps {
 public:
  explicit FakeWindowOps(FakeWindowLog& log) : log_(log) {}
  AppResult<void> show() override { return op("show"); }
  AppResult<void> set_decorations(bool on) override { return op("decorations " + yes(on)); }
  AppResult<void> set_shadow(bool on) override { return op("shadow " + yes(on)); }
  AppResult<void> set_title(const std::string& t) override { return op("title " + t); }
  AppResult<void> set_size(double w, double h) override { return op("size " + num(w) + "x" + num(h)); }
  AppResult<void> set_position(double x, double y) override { return op("position " + num(x) + "," + num(y)); }
  AppResult<WindowGeometry> geometry() override {
    // Returns early with the error when "geometry" is set to fail; otherwise the log's geometry is
    // handed out whole.
    QX_TRY_VOID(op("geometry"));
    return log_.geometry;
  }
  AppResult<void> set_background_color(uint8_t r, uint8_t g, uint8_t b) override {
    return op("background " + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b));
  }
  AppResult<void> set_fullscreen(bool on) override { return op("fullscreen " + yes(on)); }
  AppResult<void> set_resizable(bool on) override { return op("resizable " + yes(on)); }
  AppResult<void> minimize() override { return op("minimize"); }
  AppResult<void> unminimize() override { return op("unminimize"); }
  AppResult<void> maximize() override { return op("maximize"); }
  AppResult<void> unmaximize() override { return op("unmaximize"); }
  AppResult<void> close() override { return op("close"); }
  AppResult<void> hide() override { return op("hide"); }
  AppResult<void> focus() override { return op("focus"); }
  AppResult<void> center() override { return op("center"); }
  AppResult<bool> is_fullscreen() override { return read("fullscreen"); }
  AppResult<bool> is_maximized() override { return read("maximized"); }
  AppResult<bool> is_minimized() override { return read("minimized"); }
  AppResult<bool> is_visible() override { return read("visible"); }
  AppResult<void> set_always_on_top(bool on) override { return op("above " + yes(on)); }
  AppResult<bool> is_always_on_top() override { return read("above"); }
  AppResult<void> set_skip_taskbar(bool on) override { return op("skip_taskbar " + yes(on)); }
  AppResult<void> start_drag() override { return op("drag"); }
  AppResult<void> start_resize(ResizeEdge edge) override { return op("resize " + std::to_string(int(edge))); }
  AppResult<void> request_attention() override { return op("attention"); }
  // Written to the log directly because there is no result: a name in failing has no effect here.
  void open_devtools() override { log_.calls.push_back("devtools"); }
  // Not logged, so a test that compares the calls does not see this question.
  bool exists() override { return log_.exists; }

 private:
  static std::string yes(bool on) { return on ? "on" : "off"; }
  // Drops the fraction, so 640.0 is logged as "640" and not "640.000000"; 2.7 would be logged as
  // "2".
  static std::string num(double v) { return std::to_string(int64_t(v)); }
  AppResult<void> op(std::string call) {
    // The name must be cut off before the text is moved into the log on the next line. "size
    // 640x480" gives "size"; a call without a blank is its own name.
    const std::string name = call.substr(0, call.find(' '));
    log_.calls.push_back(std::move(call));
    // Comes after the logging, so a test can see that a failed operation was tried.
    if (log_.failing.count(name)) return err(AppError::webview("boom"));
    return {};
  }
  AppResult<bool> read(const std::string& name) {
    // The prefix keeps a read apart from the setter of the same word: failing "fullscreen" stops
    // the setter, "is_fullscreen" the read.
    QX_TRY_VOID(op("is_" + name));
    // A flag no test has set is created here as false.
    return log_.flags[name];
  }
  FakeWindowLog& log_;
};

class WindowCommandTest : public ::testing::Test {
 protected:
  // The plan is built from the path of dir_, so dir_ has to stay declared before state_: members
  // are initialised in the order of their declaration.
  WindowCommandTest()
      : state_(LaunchPlan(Vfs(DirectorySource{dir_.path()}), dir_.path(), error_page_config(),
                          ResourceOrigin::DevelopmentDirectory),
               false) {
    env_.api_state = &api_;
    // Other labels get no window. The lambda captures this and reaches window_ through it, so it
    // is valid only while the fixture lives.
    set_window_lookup([this](const std::string& label) -> std::unique_ptr<WindowOps> {
      if (label != "main") return nullptr;
      return std::make_unique<FakeWindowOps>(window_);
    });
  }
  // Takes out the hooks that may point into this fixture or into a test's local variables.
  ~WindowCommandTest() override {
    set_window_lookup(nullptr);
    set_default_tray_enabler(nullptr);
  }

  // "ok <json>" or "error <text>".
  std::string run(const std::string& command, const std::string& payload = "{}") {
    auto json = json_parse(payload);
    // An EXPECT, since the ASSERT macros can be used only in functions that return void. Text that
    // is no JSON is therefore a mistake in the test, not a case to try here.
    EXPECT_TRUE(json.ok()) << payload;
    Answer answer;
    // The calling window must be labelled "main", the one label the lookup answers.
    CommandCall call{command, IpcPayload::json(std::move(json).value()),
                     std::make_shared<FakeWindow>("main", events_), answer.responder()};
    EXPECT_TRUE(invoke_handler(env_, std::move(call))) << command;
    // The handler answers through the responder, perhaps later, so this waits; if no answer is
    // there, the text says so and the comparison fails readably.
    return answer.wait().value_or("no answer");
  }

  // The exception passes the guard while the lock is held, as it would if a command broke off in
  // the middle of a change. It is caught here, so the test goes on with a state that later locks
  // refuse.
  void poison_api_state() {
    try {
      auto guard = lock_api_state(api_);
      throw std::runtime_error("half-updated");
    } catch (const std::runtime_error&) {
    }
  }

  // The order of these members matters: state_ needs dir_, and env_ refers to state_ and app_.
  TempDir dir_;
  AppState state_;
  FakeApp app_;
  CommandEnv env_{state_, app_, IpcPool::shared(), [](unsigned) { return Result<void>(); }};
  ApiStateMutex api_;
  FakeWindowLog window_;
  CallLog events_;
};

}  // namespace qx::test
