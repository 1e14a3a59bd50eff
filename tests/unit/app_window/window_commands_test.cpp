// The window commands over a fake window, through the real dispatcher: the
// validators before the window is touched, the failure labels, the orders of
// window_restore, and the ApiState commands.
#include <gtest/gtest.h>

#include "window_fixture.h"

namespace qx {
namespace {

using test::WindowCommandTest;

// The blank test looks at the trimmed title, but the window gets the text as it came. In "title
// Hello " the first blank is the log's own and the second belongs to the title. The blank title is
// absent from the log, while "x" is there because the window itself refused it.
TEST_F(WindowCommandTest, TitleIsPassedUnchangedAndBlankRefused) {
  EXPECT_EQ(run("window_set_title", R"({"title": " Hello "})"), "ok null");
  EXPECT_EQ(run("window_set_title", R"({"title": "   "})"), "error window title cannot be empty");
  window_.failing.insert("title");
  EXPECT_EQ(run("window_set_title", R"({"title": "x"})"), "error Set window title failed: boom");
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"title  Hello ", "title x"}));
}

// Three layers refuse a size in turn: the argument reader for what is no u32, the test for zero,
// and the upper limit of 32767 for each side. A refused size must not reach the window.
TEST_F(WindowCommandTest, SizeChecksBeforeTheWindow) {
  EXPECT_EQ(run("window_set_size", R"({"width": 0, "height": 600})"),
            "error Window width and height must be greater than 0");
  EXPECT_EQ(run("window_set_size", R"({"width": 640, "height": 0})"),
            "error Window width and height must be greater than 0");
  // 4294967295 is the largest u32, so it passes the reader and is stopped by the size limit; one
  // more is stopped by the reader further down. 32768 is the first height over the limit.
  for (const char* args : {R"({"width": 4294967295, "height": 600})", R"({"width": 640, "height": 32768})",
                           R"({"width": 2147483647, "height": 2147483647})"})
    EXPECT_EQ(run("window_set_size", args), "error Window width and height must be at most 32767") << args;
  // Checked before the valid size is sent, so the empty log covers the refusals above.
  EXPECT_TRUE(window_.calls.empty());
  EXPECT_EQ(run("window_set_size", R"({"width": 640, "height": 480})"), "ok null");
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"size 640x480"}));
  // Out of range for u32: the argument reader's reason.
  EXPECT_EQ(run("window_set_size", R"({"width": -1, "height": 600})"),
            "error invalid args `width` for command `window_set_size`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(run("window_set_size", R"({"width": 4294967296, "height": 600})"),
            "error invalid args `width` for command `window_set_size`: invalid value: integer `4294967296`, expected "
            "u32");
  // Still the one call from 640x480: the reader's refusals did not reach the window either.
  EXPECT_EQ(window_.calls.size(), 1u);
}

// Most of the refused texts are seven bytes long, as a good one is, so a length test alone would
// let them by. The leading # and six real hex digits are checked too; a sign is no digit.
TEST_F(WindowCommandTest, BackgroundColorTexts) {
  const struct {
    const char* text;
    const char* answer;
  } cases[] = {
      {"#1a2b3", "error Window background color must use #RRGGBB format"},
      {"1a2b3c0", "error Window background color must use #RRGGBB format"},
      {"#1a2b3g", "error Window background color must use #RRGGBB format"},
      {"#1a2\xe2\x82\xac", "error Window background color must use #RRGGBB format"},  // 7 bytes, a euro sign
      {"#+1a2b3", "error Window background color must use #RRGGBB format"},
      {" #1a2B3c ", "ok null"},
      {"#FFffFF", "ok null"},
  };
  for (const auto& c : cases) {
    // None of the texts holds a quote or a backslash, so they can go between quotes without
    // escaping.
    std::string text = std::string("{\"color\": ") + "\"" + c.text + "\"}";
    EXPECT_EQ(run("window_set_background_color", text), c.answer) << c.text;
  }
  // 1a, 2B and 3c are 26, 43 and 60. The blanks around that text were trimmed and the case of the
  // digits made no difference.
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"background 26,43,60", "background 255,255,255"}));
}

// Each row pairs a command with the name the fake window records for it and the label its failure
// must carry. The op column is the first word of the recorded call, so always-on-top is "above"
// and a read has "is_" in front. A new command needs all three to agree.
TEST_F(WindowCommandTest, EachOperationHasItsLabel) {
  const struct {
    const char* command;
    const char* payload;
    const char* op;
    const char* label;
  } cases[] = {
      {"window_set_position", R"({"x": -5, "y": 7})", "position", "Set window position"},
      {"window_set_fullscreen", R"({"fullscreen": true})", "fullscreen", "Set window fullscreen state"},
      {"window_set_resizable", R"({"resizable": false})", "resizable", "Set window resizable state"},
      {"window_minimize", "{}", "minimize", "Minimize window"},
      {"window_maximize", "{}", "maximize", "Maximize window"},
      {"window_close", "{}", "close", "Close window"},
      {"window_hide", "{}", "hide", "Hide window"},
      {"window_show", "{}", "show", "Show window"},
      {"window_focus", "{}", "focus", "Focus window"},
      {"window_center", "{}", "center", "Center window"},
      {"window_set_always_on_top", R"({"enabled": true})", "above", "Set window always-on-top state"},
      {"window_set_decorations", R"({"visible": false})", "decorations", "Set window decoration state"},
      {"window_set_skip_taskbar", R"({"enabled": true})", "skip_taskbar", "Set window taskbar state"},
      {"window_flash", "{}", "attention", "Request window attention"},
      {"window_drag", "{}", "drag", "Start window drag"},
      {"window_is_fullscreen", "{}", "is_fullscreen", "Read window fullscreen state"},
      {"window_is_maximized", "{}", "is_maximized", "Read window maximized state"},
      {"window_is_minimized", "{}", "is_minimized", "Read window minimized state"},
      {"window_is_visible", "{}", "is_visible", "Read window visibility state"},
      {"window_is_always_on_top", "{}", "is_above", "Read window always-on-top state"},
  };
  for (const auto& c : cases) {
    // Clears the failure set by the row before, so the first run of this row shows the command
    // succeeding.
    window_.failing.clear();
    std::string ok = run(c.command, c.payload);
    // Commands that change something answer null, and reads answer false because no flag has been
    // set yet.
    EXPECT_TRUE(ok == "ok null" || ok == "ok false") << c.command << ": " << ok;
    window_.failing.insert(c.op);
    EXPECT_EQ(run(c.command, c.payload), std::string("error ") + c.label + " failed: boom") << c.command;
  }
  window_.failing.clear();
  // Flags are keyed without the "is_" that the failing names carry. Setting one must leave the
  // other reads at false, which the visible read confirms.
  window_.flags["minimized"] = true;
  EXPECT_EQ(run("window_is_minimized"), "ok true");
  EXPECT_EQ(run("window_is_visible"), "ok false");
}

// Restoring takes four window calls, in an order that shows the window before it is given the
// focus. The first failure ends the sequence and gives its own label, so the caller learns which
// step went wrong.
TEST_F(WindowCommandTest, RestoreStepsInOrderUntilOneFails) {
  EXPECT_EQ(run("window_restore"), "ok null");
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"show", "unminimize", "unmaximize", "focus"}));
  // Emptied so that the second run is compared on its own.
  window_.calls.clear();
  window_.failing.insert("unminimize");
  EXPECT_EQ(run("window_restore"), "error Unminimize window failed: boom");
  // The refused step is logged, but unmaximize and focus were not tried after it.
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"show", "unminimize"}));
}

TEST_F(WindowCommandTest, PlacementDividesByTheWindowsScale) {
  window_.geometry.scale_factor = 2;
  window_.geometry.outer = {101, 51, 1281, 801};
  window_.geometry.inner = {103, -53, 1276, 0};
  // The monitor's own scale plays no part: the work area goes by the window's.
  window_.geometry.work_area = PhysicalRect{0, 0, 3840, 2160};
  EXPECT_EQ(run("window_placement"),
            "ok {\"x\":51,\"y\":26,\"width\":641,\"height\":401,\"scale_factor\":2,"
            "\"content_area\":{\"x\":52,\"y\":-27,\"width\":638,\"height\":0},"
            "\"work_area\":{\"x\":0,\"y\":0,\"width\":1920,\"height\":1080}}");
  // The work area is optional; without one the command fails as a whole rather than answering with
  // a part of the placement.
  window_.geometry.work_area.reset();
  EXPECT_EQ(run("window_placement"), "error No monitor is available for the current window");
  // The work area is still missing here, so this also shows that a failed geometry read is
  // reported first. Its label speaks of the scale factor, though the fake fails the read as a
  // whole.
  window_.failing.insert("geometry");
  EXPECT_EQ(run("window_placement"), "error Read window scale factor failed: boom");
}

// Edge names are trimmed but must match in case. The log holds the edge as its enum number, so the
// expected text is built from the enum too.
TEST_F(WindowCommandTest, ResizeEdges) {
  EXPECT_EQ(run("window_start_resize", R"({"edge": "Top"})"), "error Unsupported resize direction: Top");
  EXPECT_EQ(run("window_start_resize", R"({"edge": " bottom_right "})"), "ok null");
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"resize " + std::to_string(int(ResizeEdge::BottomRight))}));
  // The edge in the next command is valid, so the missing handle is the reason it is refused.
  window_.exists = false;
  EXPECT_EQ(run("window_start_resize", R"({"edge": "top"})"), "error The current window handle does not exist");
}

// The setting is looked up when the command runs, so changing the plan between two commands takes
// effect without a new fixture. While it is off the window is not asked.
TEST_F(WindowCommandTest, DevtoolsFollowTheConfiguration) {
  EXPECT_EQ(run("window_open_devtools"), "error dev.devtools is disabled; developer tools cannot be opened");
  EXPECT_TRUE(window_.calls.empty());
  {
    // The block lets go of the plan's lock before the next command, which has to read the same
    // configuration.
    auto plan = lock_runtime_state(state_);
    ASSERT_TRUE(plan.ok());
    (*plan)->config.dev.devtools = true;
  }
  EXPECT_EQ(run("window_open_devtools"), "ok null");
  EXPECT_EQ(run("window_open_devtools"), "ok null");  // already open is no failure
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"devtools", "devtools"}));
}

// A mode is trimmed but its case counts, and the accepted one is stored in the shared state rather
// than sent to the window.
TEST_F(WindowCommandTest, CloseModeTexts) {
  EXPECT_EQ(run("window_set_close_mode", R"({"mode": "Hide"})"), "error Unsupported close mode: Hide");
  EXPECT_EQ(run("window_set_close_mode", R"({"mode": " hide "})"), "ok null");
  auto guard = lock_api_state(api_);
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ((*guard)->close_mode, CloseMode::Hide);
}

// The tray is enabled first and the mode stored after it succeeds. Otherwise a failure would leave
// a close mode that hides the window with no tray to bring it back.
TEST_F(WindowCommandTest, TrayModeKeepsTheOldModeWhenTheTrayFails) {
  int enables = 0;
  // The enabler's text reaches the caller unchanged, with no label put in front.
  set_default_tray_enabler([&](ApiStateMutex&) -> Result<void, std::string> {
    ++enables;
    return err("Enable tray failed: no icon");
  });
  EXPECT_EQ(run("window_set_close_mode", R"({"mode": "tray"})"), "error Enable tray failed: no icon");
  {
    auto guard = lock_api_state(api_);
    // Exit is the mode a new state starts with, so this is the old mode being kept.
    EXPECT_EQ((*guard)->close_mode, CloseMode::Exit);
  }
  set_default_tray_enabler([&](ApiStateMutex&) -> Result<void, std::string> {
    ++enables;
    return {};
  });
  EXPECT_EQ(run("window_set_close_mode", R"({"mode": "tray"})"), "ok null");
  // One call for each command: the failed attempt is not remembered, and the second command tries
  // again.
  EXPECT_EQ(enables, 2);
  auto guard = lock_api_state(api_);
  EXPECT_EQ((*guard)->close_mode, CloseMode::Tray);
}

// close_now marks that the next close is to go ahead. The fake window does not really close, so
// the mark stays up and its life can be followed: close_now sets it, turning the intercept on
// leaves it, turning it off clears it along with the intercept.
TEST_F(WindowCommandTest, InterceptOffClearsAPendingCloseNow) {
  EXPECT_EQ(run("window_set_close_mode", R"({"mode": "hide"})"), "ok null");
  EXPECT_EQ(run("window_close_now"), "ok null");
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"close"}));
  {
    // Each look at the state has its own block, so the lock is free again before the next command
    // needs it.
    auto guard = lock_api_state(api_);
    EXPECT_TRUE((*guard)->close_now);
  }
  EXPECT_EQ(run("window_set_close_intercept", R"({"enabled": true})"), "ok null");
  {
    auto guard = lock_api_state(api_);
    EXPECT_TRUE((*guard)->close_now);
    EXPECT_TRUE((*guard)->close_intercept);
  }
  EXPECT_EQ(run("window_set_close_intercept", R"({"enabled": false})"), "ok null");
  auto guard = lock_api_state(api_);
  EXPECT_FALSE((*guard)->close_now);
  EXPECT_FALSE((*guard)->close_intercept);
}

// The flag is raised before the window is asked to close and is not taken back when that fails.
TEST_F(WindowCommandTest, CloseNowFailureKeepsTheFlag) {
  window_.failing.insert("close");
  EXPECT_EQ(run("window_close_now"), "error Close window failed: boom");
  auto guard = lock_api_state(api_);
  EXPECT_TRUE((*guard)->close_now);
}

// Once the state is poisoned these commands must report it instead of working with values that may
// be half changed.
TEST_F(WindowCommandTest, PoisonedStateRefusesTheStateCommands) {
  poison_api_state();
  for (const char* c : {"window_set_close_intercept", "window_set_close_mode", "window_close_now"}) {
    // Each command gets arguments it would accept, so the refusal can come from the state alone.
    std::string payload = std::string(c) == "window_set_close_intercept" ? R"({"enabled": true})"
                          : std::string(c) == "window_set_close_mode"    ? R"({"mode": "exit"})"
                                                                          : "{}";
    EXPECT_EQ(run(c, payload), "error Desktop API state is corrupted") << c;
  }
  // window_close_now did not ask the window to close.
  EXPECT_TRUE(window_.calls.empty());
}

}  // namespace
}  // namespace qx
