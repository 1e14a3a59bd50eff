// The main window's close requests over fake hooks: every row of the close
// table, the poisoned lock, and a tray-mode close with no tray host.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/api/window/close_handling.h"

namespace qx {
namespace {

// Actions are recorded in one list, so the tests check their order as well as their presence.
// `host` and `tray_fails` set what the window handler finds; asking for the tray host leaves no
// entry.
class FakeHooks final : public MainWindowHooks {
 public:
  void hide_window() override { calls.push_back("hide"); }
  Result<void, std::string> enable_default_tray() override {
    calls.push_back("tray");
    if (tray_fails) return err("no tray");
    return {};
  }
  bool tray_host_present() override { return host; }
  void dispatch_close_requested() override { calls.push_back("event"); }
  void stop_services() override { calls.push_back("stop"); }
  void warn(const std::string& line) override { warnings.push_back(line); }

  std::vector<std::string> calls, warnings;
  bool host = true;
  bool tray_fails = false;
};

// Sets all three fields under one lock. The ASSERT needs a void function and leaves only this
// helper, not the test that called it.
void set(ApiStateMutex& state, CloseMode mode, bool close_now, bool intercept) {
  auto guard = lock_api_state(state);
  ASSERT_TRUE(guard.ok());
  (*guard)->close_mode = mode;
  (*guard)->close_now = close_now;
  (*guard)->close_intercept = intercept;
}

bool close_now_of(ApiStateMutex& state) { return (*lock_api_state(state))->close_now; }

TEST(CloseHandling, TheCloseTable) {
  // Hide and Tray prevent the close and leave close_now as it was. Exit spends close_now: when set
  // it beats the intercept and the window closes; otherwise the intercept decides between sending
  // the event and stopping the services.
  const struct {
    CloseMode mode;
    bool close_now, intercept;
    bool prevented;
    std::vector<std::string> calls;
    bool close_now_after;
  } rows[] = {
      {CloseMode::Hide, false, false, true, {"hide"}, false},
      {CloseMode::Hide, true, true, true, {"hide"}, true},
      {CloseMode::Tray, false, true, true, {"tray", "hide"}, false},
      {CloseMode::Tray, true, false, true, {"tray", "hide"}, true},
      {CloseMode::Exit, true, true, false, {"stop"}, false},
      {CloseMode::Exit, true, false, false, {"stop"}, false},
      {CloseMode::Exit, false, true, true, {"event"}, false},
      {CloseMode::Exit, false, false, false, {"stop"}, false},
  };
  for (const auto& row : rows) {
    ApiStateMutex state;
    set(state, row.mode, row.close_now, row.intercept);
    FakeHooks hooks;
    EXPECT_EQ(on_main_window_event(state, hooks), row.prevented) << int(row.mode) << row.close_now << row.intercept;
    EXPECT_EQ(hooks.calls, row.calls) << int(row.mode) << row.close_now << row.intercept;
    EXPECT_EQ(close_now_of(state), row.close_now_after) << int(row.mode) << row.close_now << row.intercept;
    EXPECT_TRUE(hooks.warnings.empty());
  }
}

TEST(CloseHandling, CloseNowSetInHideModeLetsTheNextExitCloseThrough) {
  ApiStateMutex state;
  set(state, CloseMode::Hide, true, true);
  FakeHooks hooks;
  // Hide mode doesn't spend close_now, so the flag is still true when the mode changes to Exit,
  // and that close goes through despite the intercept.
  EXPECT_TRUE(on_main_window_event(state, hooks));
  set(state, CloseMode::Exit, close_now_of(state), true);
  EXPECT_FALSE(on_main_window_event(state, hooks));
  // The one-shot is spent: the next close is intercepted again.
  EXPECT_TRUE(on_main_window_event(state, hooks));
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"hide", "stop", "event"}));
}

TEST(CloseHandling, TrayFailureStillHides) {
  ApiStateMutex state;
  set(state, CloseMode::Tray, false, false);
  FakeHooks hooks;
  hooks.tray_fails = true;
  EXPECT_TRUE(on_main_window_event(state, hooks));
  // The attempt is recorded even though it failed, and the window is hidden all the same.
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"tray", "hide"}));
}

TEST(CloseHandling, PoisonedStateClosesAsExitWithoutIntercept) {
  ApiStateMutex state;
  set(state, CloseMode::Hide, false, true);
  // The guard is dropped during unwinding, which poisons the lock. The Hide mode and the intercept
  // set before can no longer be read, so the close goes through and the services are stopped.
  try {
    auto guard = lock_api_state(state);
    throw std::runtime_error("half-updated");
  } catch (const std::runtime_error&) {
  }
  FakeHooks hooks;
  EXPECT_FALSE(on_main_window_event(state, hooks));
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"stop"}));
}

// Without a tray host there would be no icon to bring a hidden window back, so Tray mode falls
// back to the Exit rules: with the intercept the close is prevented and the event sent, without it
// the services stop. Either way one warning is given.
TEST(CloseHandling, TrayModeWithoutTrayHostGoesAsExit) {
  for (bool intercept : {false, true}) {
    ApiStateMutex state;
    set(state, CloseMode::Tray, false, intercept);
    FakeHooks hooks;
    hooks.host = false;
    EXPECT_EQ(on_main_window_event(state, hooks), intercept);
    EXPECT_EQ(hooks.calls, (std::vector<std::string>{intercept ? "event" : "stop"}));
    EXPECT_EQ(hooks.warnings, (std::vector<std::string>{std::string(kNoTrayHostWarning)}));
  }
}

}  // namespace
}  // namespace qx
