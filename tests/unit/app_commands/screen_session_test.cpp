// The session engine over a fake capture and a fake window host, the
// overlay commands against a pending session and the two page commands.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/api/screen/screen_commands.h"
#include "app/commands/ipc_json.h"
#include "screen_fakes.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::FakeCaptureLib;
using test::FakeMonitorSpec;

constexpr auto kPatience = 120s;  // a loaded CI machine

// The starting position is a value no test expects, so a window that was never placed can't pass
// for one placed at 0, 0.
struct FakeWindow {
  OverlayWindowSpec spec;
  int32_t x = INT32_MIN, y = INT32_MIN;
  uint32_t width = 0, height = 0;
  bool shown = false;
};

// Keeps windows in a map by label and can fail a chosen operation on a chosen label. One mutex
// guards the maps and the log, because the session runs on its own thread while the test inspects
// and destroys windows.
class FakeOverlayHost final : public ScreenOverlayHost {
 public:
  Result<void, std::string> build(OverlayWindowSpec spec) override {
    std::lock_guard lock(mutex_);
    // Logged before the failure check, so the log holds attempts, including refused ones.
    log_.push_back("build " + spec.label);
    if (auto f = failing("build", spec.label)) return err(*f);
    // The label is copied first because the spec, label included, is moved away on the next line.
    std::string label = spec.label;
    windows_[label].spec = std::move(spec);
    return {};
  }
  Result<void, std::string> set_position(const std::string& label, int32_t x, int32_t y) override {
    std::lock_guard lock(mutex_);
    if (auto f = failing("position", label)) return err(*f);
    windows_[label].x = x;
    windows_[label].y = y;
    return {};
  }
  Result<void, std::string> set_size(const std::string& label, uint32_t w, uint32_t h) override {
    std::lock_guard lock(mutex_);
    if (auto f = failing("size", label)) return err(*f);
    windows_[label].width = w;
    windows_[label].height = h;
    return {};
  }
  Result<void, std::string> show(const std::string& label) override {
    std::lock_guard lock(mutex_);
    log_.push_back("show " + label);
    if (auto f = failing("show", label)) return err(*f);
    windows_[label].shown = true;
    // Wakes wait_shown, which counts the shown windows again.
    changed_.notify_all();
    return {};
  }
  void focus(const std::string& label) override {
    std::lock_guard lock(mutex_);
    log_.push_back("focus " + label);
    changed_.notify_all();
  }
  void close(const std::string& label) override {
    {
      // The lock ends with this block because destroy takes the same non-recursive mutex; calling
      // it with the lock held would deadlock.
      std::lock_guard lock(mutex_);
      log_.push_back("close " + label);
      // A stuck host logs the request but keeps the window, and its on_gone callback does not run.
      if (stuck) return;
    }
    destroy(label);
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    // A window that is no overlay is always listed, so the list is never empty even when all the
    // overlays are gone.
    out.push_back("main");
    return out;
  }
  std::optional<OverlayPointerNote> pointer_note(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = notes_.find(label);
    if (it == notes_.end()) return std::nullopt;
    return it->second;
  }
  // What the shell saw of a window's button, at scale 2 on 640 x 400.
  void note_release(const std::string& label, PhysicalPoint press, PhysicalPoint release) {
    // Notes are kept apart from the windows, so one can be set before its overlay is built, and it
    // stays after the window is destroyed.
    std::lock_guard lock(mutex_);
    notes_[label] = OverlayPointerNote{2, 1280, 800, press, release};
  }

  // The window manager (or the shell, for a dead page) destroys a window.
  void destroy(const std::string& label) {
    // The callback is moved out and called after unlocking, so it may call back into the host.
    // Erasing the window first means a second destroy of the same label finds nothing and the
    // callback runs once.
    std::function<void()> gone;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      gone = std::move(it->second.spec.on_gone);
      windows_.erase(it);
    }
    if (gone) gone();
  }
  bool wait_shown(size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait, so windows shown earlier count as well. The
    // result is false if fewer than n are shown when the time runs out.
    return changed_.wait_for(lock, kPatience, [&] {
      size_t shown = 0;
      for (const auto& [label, w] : windows_) shown += w.shown ? 1 : 0;
      return shown >= n;
    });
  }
  std::map<std::string, FakeWindow> windows() {
    std::lock_guard lock(mutex_);
    std::map<std::string, FakeWindow> out;
    for (const auto& [label, w] : windows_) {
      // Copied field by field to leave on_gone out: a snapshot describes a window but can't signal
      // that it has gone.
      FakeWindow copy;
      copy.spec.label = w.spec.label;
      copy.spec.url = w.spec.url;
      copy.spec.title = w.spec.title;
      copy.spec.scripts = w.spec.scripts;
      copy.spec.data_dir = w.spec.data_dir;
      copy.x = w.x;
      copy.y = w.y;
      copy.width = w.width;
      copy.height = w.height;
      copy.shown = w.shown;
      out.emplace(label, std::move(copy));
    }
    return out;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void fail(std::string op_and_label, std::string text) {
    std::lock_guard lock(mutex_);
    // The key is the operation and the label joined by one space, as failing builds it, such as
    // "show qx-screen-overlay-1-1". The failure stays set for later calls.
    failures_[std::move(op_and_label)] = std::move(text);
  }
  // Atomic because a test sets it without taking the mutex while a session thread may be reading
  // it in close.
  std::atomic<bool> stuck{false};

 private:
  // The caller must already hold the mutex; locking here again would deadlock.
  std::optional<std::string> failing(const std::string& op, const std::string& label) {
    auto it = failures_.find(op + " " + label);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, FakeWindow> windows_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, OverlayPointerNote> notes_;
  std::vector<std::string> log_;
};

// Records successful writes only: while refuse is set, a write returns that error and leaves both
// lists unchanged.
class FakeClipboard final : public ScreenClipboard {
 public:
  Result<void, std::string> write_text(const std::string& text) override {
    if (refuse) return err(*refuse);
    texts.push_back(text);
    return {};
  }
  Result<void, std::string> write_image(uint32_t w, uint32_t h, std::vector<uint8_t> rgba) override {
    if (refuse) return err(*refuse);
    images.push_back({w, h, std::move(rgba)});
    return {};
  }
  std::optional<std::string> refuse;
  std::vector<std::string> texts;
  std::vector<RgbaImage> images;
};

// Two monitors side by side, the second the primary one.
std::vector<FakeMonitorSpec> two_monitors() {
  // The left monitor keeps the default origin 0, 0, so the right one starts where it ends, at x
  // 640. A primary monitor at index 1 shows that focus follows the flag and not the order.
  FakeMonitorSpec left;
  left.width = 640;
  left.height = 400;
  FakeMonitorSpec right;
  right.x = 640;
  right.width = 640;
  right.height = 400;
  right.primary = true;
  return {left, right};
}

// Wires the services to the fakes and runs blocking jobs on real threads. Each test gets a new
// fixture, so its session ids start again at 1.
class ScreenSessionTest : public ::testing::Test {
 protected:
  ScreenSessionTest() : lib(two_monitors()) {
    services.overlays = &host;
    services.clipboard = &clipboard;
    services.overlay_scripts = {"overlay-bridge"};
    services.data_dir = [] { return std::optional<std::string>("/profiles/main"); };
    // Each accepted job gets its own thread, kept for the destructor to join. A refusal returns
    // before a thread is started.
    services.offer_blocking = [this](std::function<void()> job) -> Result<void, std::string> {
      if (refuse_jobs) return err(std::string("the pool is full"));
      std::lock_guard lock(jobs_mutex);
      jobs.emplace_back(std::move(job));
      return {};
    };
    services.capture = [this] {
      if (throw_in_capture) throw std::runtime_error("capture blew up");
      std::unique_lock lock(gate_mutex);
      // A closed gate holds the capture here, which keeps a session claimed but without frames for
      // as long as a test needs.
      gate_cv.wait(lock, [&] { return gate_open; });
      return capture_monitors_blocking(lib, test::env_of({}));
    };
  }
  ~ScreenSessionTest() override {
    // The gate must open before the joins, or a capture still waiting on it would never finish.
    // Joining here, before the members are destroyed, also keeps jobs from using a dead fixture.
    open_gate();
    std::lock_guard lock(jobs_mutex);
    for (auto& t : jobs) t.join();
  }
  void open_gate() {
    std::lock_guard lock(gate_mutex);
    // Changed under the mutex, so a capture between checking the gate and going to sleep can't
    // miss the notification.
    gate_open = true;
    gate_cv.notify_all();
  }
  // Runs a session on its own thread; `wait` joins it.
  struct Running {
    // The outcome is empty until the thread has finished, so read it through wait, once per
    // session: joining a second time throws.
    std::thread thread;
    std::optional<Result<ScreenSessionOutcome, std::string>> outcome;
    Result<ScreenSessionOutcome, std::string>& wait() {
      thread.join();
      return *outcome;
    }
  };
  std::unique_ptr<Running> start(ScreenSelectionMode mode) {
    auto r = std::make_unique<Running>();
    // The thread gets the heap object's address, which stays the same when the unique_ptr is
    // returned to the caller.
    Running* raw = r.get();
    r->thread = std::thread([this, raw, mode] {
      ScreenSessionEnv env{services.state,           host,           services.offer_blocking, services.capture,
                           services.overlay_scripts, services.data_dir()};
      raw->outcome.emplace(run_screen_session(env, mode));
    });
    return r;
  }
  bool idle() {
    // A failed lock also gives false, so true means that the state was readable and held no
    // session.
    auto guard = services.state.lock_selector();
    return guard && !(*guard)->session;
  }
  uint64_t next_id() { return (*services.state.lock_selector())->next_session_id; }
  // Puts success and failure into one string, so a test can compare an answer of either kind with
  // one literal.
  static std::string text(const IpcAnswer& a) { return a.ok() ? "ok " + json_value_text(*a) : "error " + a.error(); }

  FakeCaptureLib lib;
  FakeOverlayHost host;
  FakeClipboard clipboard;
  ScreenServices services;
  bool refuse_jobs = false;
  bool throw_in_capture = false;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = true;
  std::mutex jobs_mutex;
  std::vector<std::thread> jobs;
};

TEST_F(ScreenSessionTest, PickThroughTheOverlaysThenEverythingIsClosedAndCleared) {
  // The session blocks on its own thread until a choice arrives, which leaves this thread free to
  // act as the overlay pages.
  auto run = start(ScreenSelectionMode::PickColor);
  ASSERT_TRUE(host.wait_shown(2));
  auto windows = host.windows();
  ASSERT_EQ(windows.size(), 2u);
  // A label ends in the session id and then the monitor index, so 1-0 is the first session's left
  // overlay.
  const FakeWindow& left = windows.at("qx-screen-overlay-1-0");
  const FakeWindow& right = windows.at("qx-screen-overlay-1-1");
  EXPECT_EQ(left.spec.url, "qx://app/__qx_screen_overlay.html#session_id=1&monitor_index=0&mode=pick_color");
  EXPECT_EQ(right.spec.title, "QX Screen Selector");
  EXPECT_EQ(right.spec.scripts, std::vector<std::string>{"overlay-bridge"});
  EXPECT_EQ(right.spec.data_dir, std::optional<std::string>("/profiles/main"));
  EXPECT_EQ(std::tuple(right.x, right.y, right.width, right.height), std::tuple(640, 0, 640u, 400u));
  EXPECT_EQ(std::tuple(left.x, left.y, left.width, left.height), std::tuple(0, 0, 640u, 400u));

  ScreenState& state = services.state;
  // Samples read the frozen frame; the desktop x of the right monitor's pixels starts at 640.
  EXPECT_EQ(text(screen_overlay_sample(state, 1, 1, 3, 2)).substr(0, 20), R"(ok {"x":643,"y":2,"r)");
  // These calls run in order while the array is built, before the valid pick below, and must leave
  // the session pending. The bounds cases are one past the end: x 640 where 639 is the last
  // column, y 400 where 399 is the last row.
  const struct {
    IpcAnswer answer;
    std::string want;
  } refusals[] = {
      {screen_overlay_pick(state, 0, 1, 3, 2), "error Screen-selection session has expired"},
      {screen_overlay_capture(state, 1, 1, 0, 0, 4, 4), "error The current screen session is not in area-capture mode"},
      {screen_overlay_pick(state, 1, 2, 0, 0), "error Monitor index is invalid"},
      {screen_overlay_pick(state, 1, 1, 640, 0), "error Color-picker coordinates are outside the monitor bounds"},
      {screen_overlay_pick(state, 1, 1, 0, 400), "error Color-picker coordinates are outside the monitor bounds"},
      {screen_overlay_cancel(state, 7), "ok false"},
  };
  for (const auto& r : refusals) EXPECT_EQ(text(r.answer), r.want);
  EXPECT_EQ(text(screen_overlay_pick(state, 1, 1, 639, 399)), "ok null");
  // The first completion wins; a sample still works until the cleanup.
  EXPECT_EQ(text(screen_overlay_pick(state, 1, 0, 5, 5)), "error Screen-selection completion channel is unavailable");
  // True although the pick has already won; the outcome below still has to be the pick.
  EXPECT_EQ(text(screen_overlay_cancel(state, 1)), "ok true");

  auto& outcome = run->wait();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const ScreenSelection& sel = outcome.value().selection;
  EXPECT_EQ(sel.kind, ScreenSelection::Kind::Pick);
  EXPECT_EQ(std::tuple(sel.monitor_index, sel.x, sel.y), std::tuple(uint64_t(1), 639u, 399u));
  // The frames are still available through the outcome after the session has been cleared.
  EXPECT_EQ(outcome.value().frames->size(), 2u);
  EXPECT_TRUE(host.windows().empty());
  EXPECT_TRUE(idle());
  EXPECT_EQ(text(screen_overlay_sample(state, 1, 1, 0, 0)), "error Screen-selection session has ended");
  auto log = host.log();
  // Focus goes to the primary monitor's overlay, after every show.
  std::vector<std::string> head(log.begin(), log.begin() + 5);
  EXPECT_EQ(head, (std::vector<std::string>{"build qx-screen-overlay-1-0", "build qx-screen-overlay-1-1",
                                            "show qx-screen-overlay-1-0", "show qx-screen-overlay-1-1",
                                            "focus qx-screen-overlay-1-1"}));
}

TEST_F(ScreenSessionTest, IdsCountFromOneAndNeverTakeZero) {
  auto cancelled_session = [&]() -> std::string {
    auto run = start(ScreenSelectionMode::CaptureArea);
    EXPECT_TRUE(host.wait_shown(2));
    // The map is sorted by label, so the first window is the one for monitor 0.
    std::string label = host.windows().begin()->first;
    host.destroy(label);  // closing an overlay cancels
    auto& outcome = run->wait();
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value().selection.kind, ScreenSelection::Kind::Cancelled);
    return label;
  };
  EXPECT_EQ(cancelled_session(), "qx-screen-overlay-1-0");
  EXPECT_EQ(cancelled_session(), "qx-screen-overlay-2-0");
  EXPECT_EQ(cancelled_session(), "qx-screen-overlay-3-0");
  (*services.state.lock_selector())->next_session_id = UINT64_MAX;
  // The largest id is still used. Adding one wraps to 0, which is skipped, so the next id is 1.
  EXPECT_EQ(cancelled_session(), "qx-screen-overlay-18446744073709551615-0");
  EXPECT_EQ(next_id(), 1u);
  (*services.state.lock_selector())->next_session_id = 0;
  // A stored 0 is replaced before use: the session runs as 1 and leaves 2 as the next id.
  EXPECT_EQ(cancelled_session(), "qx-screen-overlay-1-0");
  EXPECT_EQ(next_id(), 2u);
  EXPECT_TRUE(host.windows().empty());
}

TEST_F(ScreenSessionTest, EveryFailingStepClosesWhatExistsAndClearsTheSession) {
  const struct {
    std::string fail;  // "op label" of the host, or a capture failure
    std::string message;
  } cases[] = {
      {"refuse-job", "Screen capture task ended unexpectedly: the pool is full"},
      {"throw", "Screen capture task ended unexpectedly: capture blew up"},
      {"list", "Failed to enumerate monitors: no display"},
      {"build qx-screen-overlay-1-1", "Failed to create the screen-selection overlay: no window"},
      {"position qx-screen-overlay-1-1", "Failed to set the screen-selection overlay position: off screen"},
      {"size qx-screen-overlay-1-0", "Failed to set the screen-selection overlay size: too big"},
      {"show qx-screen-overlay-1-1", "Failed to show the screen-selection overlay: hidden"},
  };
  const std::map<std::string, std::string> texts = {{"build", "no window"}, {"position", "off screen"},
                                                    {"size", "too big"}, {"show", "hidden"}};
  for (const auto& c : cases) {
    // A new host and state for each case make the session id 1 again, which the labels in the
    // table rely on. The job and capture functions are still the fixture's, so its flags and the
    // library's list error steer them.
    FakeOverlayHost fresh;
    ScreenServices s;
    s.overlays = &fresh;
    s.offer_blocking = services.offer_blocking;
    s.capture = services.capture;
    refuse_jobs = c.fail == "refuse-job";
    throw_in_capture = c.fail == "throw";
    lib.list_error.reset();
    if (c.fail == "list") lib.list_error = "no display";
    // A space marks a host failure. For "size qx-screen-overlay-1-0" the part before it, "size",
    // finds the error text "too big".
    if (c.fail.find(' ') != std::string::npos) fresh.fail(c.fail, texts.at(c.fail.substr(0, c.fail.find(' '))));
    ScreenSessionEnv env{s.state, fresh, s.offer_blocking, s.capture, {}, {}};
    // Can run on this thread because each case fails before the session would wait for a choice.
    auto outcome = run_screen_session(env, ScreenSelectionMode::PickColor);
    ASSERT_FALSE(outcome.ok()) << c.fail;
    EXPECT_EQ(outcome.error(), c.message);
    EXPECT_TRUE(fresh.windows().empty()) << c.fail;
    auto guard = s.state.lock_selector();
    EXPECT_FALSE((*guard)->session) << c.fail;
    // A failed session uses up its id too: it ran as 1, so 2 is next.
    EXPECT_EQ((*guard)->next_session_id, 2u);
  }
  refuse_jobs = throw_in_capture = false;
  lib.list_error.reset();
}

TEST_F(ScreenSessionTest, OverlayCommandsBeforeTheFramesAndASecondSession) {
  EXPECT_EQ(text(screen_overlay_sample(services.state, 1, 0, 0, 0)), "error Screen-selection session has ended");
  {
    // Closed before the session starts, so the capture can't finish ahead of the checks below.
    std::lock_guard lock(gate_mutex);
    gate_open = false;
  }
  auto run = start(ScreenSelectionMode::PickColor);
  // Claimed, still capturing.
  for (auto until = std::chrono::steady_clock::now() + kPatience; idle();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    // Polls until the session's thread has claimed the state; the deadline turns a session that
    // never starts into a failed test and not a hang.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(text(screen_overlay_sample(services.state, 1, 0, 0, 0)), "error Screen capture is not complete");
  // Called on this thread while the first session is held up, so it must be refused at once and
  // not queue behind it.
  EXPECT_EQ(text(screen_pick_color(services, true)),
            "error A screen color-picker or capture session is already in progress");
  open_gate();
  ASSERT_TRUE(host.wait_shown(2));
  // The frames have arrived by now, so the refusal comes from the session's mode and no longer
  // from the unfinished capture.
  EXPECT_EQ(text(screen_overlay_capture(services.state, 1, 0, 0, 0, 4, 4)),
            "error The current screen session is not in area-capture mode");
  EXPECT_EQ(text(screen_overlay_cancel(services.state, 1)), "ok true");
  auto& outcome = run->wait();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().selection.kind, ScreenSelection::Kind::Cancelled);
  EXPECT_TRUE(host.windows().empty());
}

TEST_F(ScreenSessionTest, OverlaysThatDoNotCloseHoldTheSessionAboutTwoHundredMilliseconds) {
  host.stuck = true;
  auto run = start(ScreenSelectionMode::PickColor);
  ASSERT_TRUE(host.wait_shown(2));
  // Taken before the pick, so the whole cleanup falls inside the measured time.
  const auto picked = std::chrono::steady_clock::now();
  ASSERT_EQ(text(screen_overlay_pick(services.state, 1, 0, 1, 1)), "ok null");
  auto& outcome = run->wait();
  const auto took = std::chrono::steady_clock::now() - picked;
  ASSERT_TRUE(outcome.ok());
  // The settling pause and twenty polls of 10 ms at the least; it ends anyway.
  EXPECT_GE(took, 230ms);
  EXPECT_EQ(host.windows().size(), 2u);
  EXPECT_TRUE(idle());
  host.stuck = false;
  // Iterates over a snapshot, so destroy can erase from the host's map during the loop. The
  // callbacks run here after the session has ended.
  for (const auto& [label, w] : host.windows()) host.destroy(label);
}

TEST_F(ScreenSessionTest, CommandsAnswerColoursAndRectanglesFromTheFrozenFrames) {
  // The page commands block their caller until a choice is made, so a second thread plays the user
  // once both overlays are shown.
  auto act_when_shown = [&](std::function<void()> act) {
    return std::thread([this, act] {
      ASSERT_TRUE(host.wait_shown(2));
      act();
    });
  };
  // Session ids are written out and rise by one with each command in this test, so adding or
  // removing a command shifts the later ones.
  std::thread user = act_when_shown([&] { ASSERT_EQ(text(screen_overlay_pick(services.state, 1, 1, 2, 3)), "ok null"); });
  IpcAnswer picked = screen_pick_color(services, true);
  user.join();
  ASSERT_TRUE(picked.ok()) << picked.error();
  const JsonValue& color = *picked;
  // Desktop x is the monitor's origin plus the pixel: 640 + 2.
  EXPECT_EQ(color.find("x")->as_int(), 642);
  EXPECT_TRUE(color.find("clipboard")->as_bool());
  ASSERT_EQ(clipboard.texts.size(), 1u);
  EXPECT_EQ(clipboard.texts[0], color.find("hex")->as_string());

  user = act_when_shown([&] {
    ASSERT_EQ(text(screen_overlay_capture(services.state, 2, 1, 1, 2, 3, 2)), "ok null");
  });
  IpcAnswer captured = screen_capture_area(services, true);
  user.join();
  EXPECT_EQ(text(captured), R"(ok {"x":641,"y":2,"width":3,"height":2,"clipboard":true})");
  ASSERT_EQ(clipboard.images.size(), 1u);
  const RgbaImage& img = clipboard.images[0];
  ASSERT_EQ(img.rgba.size(), 3u * 2 * 4);
  // The clipboard's pixel (0, 0) is the frame's (1, 2), so its first byte is 50 + 7 + 26 = 83. A
  // wrong origin or row stride would break the pattern.
  for (uint32_t py = 0; py < 2; ++py)
    for (uint32_t px = 0; px < 3; ++px)
      for (int ch = 0; ch < 4; ++ch)
        EXPECT_EQ(img.rgba[(py * 3 + px) * 4 + ch], test::pattern_byte(1, 1 + px, 2 + py, ch));

  user = act_when_shown([&] { ASSERT_EQ(text(screen_overlay_capture(services.state, 3, 0, 0, 0, 2, 2)), "ok null"); });
  EXPECT_EQ(text(screen_capture_area(services, false)), R"(ok {"x":0,"y":0,"width":2,"height":2,"clipboard":false})");
  user.join();
  // Still the one image from before, as the last capture asked for no copy.
  EXPECT_EQ(clipboard.images.size(), 1u);

  // Stays set to the end of the test. The capture command puts its own text before the clipboard's
  // error, while the colour command passes the error on as it is.
  clipboard.refuse = "no owner";
  user = act_when_shown([&] { ASSERT_EQ(text(screen_overlay_capture(services.state, 4, 0, 0, 0, 2, 2)), "ok null"); });
  EXPECT_EQ(text(screen_capture_area(services, true)), "error Failed to write to the image clipboard: no owner");
  user.join();
  user = act_when_shown([&] { ASSERT_EQ(text(screen_overlay_pick(services.state, 5, 0, 0, 0)), "ok null"); });
  EXPECT_EQ(text(screen_pick_color(services, true)), "error no owner");
  user.join();
  // Cancelled sessions, and a pick answered to a capture command, give null.
  user = act_when_shown([&] { host.destroy("qx-screen-overlay-6-1"); });
  // Closing one of the two overlays is enough to cancel, and cancelling is a success with null and
  // not an error.
  EXPECT_EQ(text(screen_pick_color(services, false)), "ok null");
  user.join();
  EXPECT_TRUE(idle());
  EXPECT_TRUE(host.windows().empty());
}

TEST_F(ScreenSessionTest, OverlayCommandsTakeTheExactPointOnlyFromTheirOwnOverlay) {
  // Each session's right overlay saw a press at (21, 11) and a release at (121, 71); the pages
  // send (20, 10) and (120, 70), the first physical pixels of those CSS pixels.
  const struct {
    const char* from;  // the calling window; empty: the session's right overlay
    uint64_t monitor;
    std::tuple<uint64_t, uint32_t, uint32_t> want;
  } picks[] = {
      {"", 1, {1, 121, 71}},
      // Another window's page, or another monitor's, cannot use this overlay's pointer.
      {"qx-screen-overlay-1-0", 1, {1, 120, 70}},
      {"", 0, {0, 120, 70}},
      {"main", 1, {1, 120, 70}},
  };
  // Must keep step with the service's own counter, since the labels and the commands are built
  // from it.
  uint64_t id = 1;
  for (const auto& p : picks) {
    const std::string right = overlay_label(id, 1);
    // Noted before the session starts, which works because the label follows from the id and the
    // monitor index.
    host.note_release(right, {21, 11}, {121, 71});
    auto run = start(ScreenSelectionMode::PickColor);
    ASSERT_TRUE(host.wait_shown(2));
    const std::string from = *p.from ? p.from : right;
    EXPECT_EQ(text(screen_overlay_pick_from(services, from, id, p.monitor, 120, 70)), "ok null") << from;
    auto& outcome = run->wait();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    const ScreenSelection& sel = outcome.value().selection;
    EXPECT_EQ(std::tuple(sel.monitor_index, sel.x, sel.y), p.want) << from << " monitor " << p.monitor;
    ++id;
  }
  // A drag: the rectangle between press and release.
  const std::string right = overlay_label(id, 1);
  // The press is at the bottom right, so the exact rectangle has to be put in order: from (21,
  // 11), with sides 121 - 21 = 100 and 71 - 11 = 60.
  host.note_release(right, {121, 71}, {21, 11});
  auto run = start(ScreenSelectionMode::CaptureArea);
  ASSERT_TRUE(host.wait_shown(2));
  EXPECT_EQ(text(screen_overlay_capture_from(services, right, id, 1, 20, 10, 100, 60)), "ok null");
  auto& outcome = run->wait();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const ScreenSelection& sel = outcome.value().selection;
  EXPECT_EQ(std::tuple(sel.x, sel.y, sel.width, sel.height), std::tuple(21u, 11u, 100u, 60u));
}

// An object is read by field name and ignores unknown ones, so the camel-case spelling leaves the
// default of true. An array is read by position: empty means the default, one element is the
// value, and two are an error. An explicit null is not the same as a missing field and is refused.
TEST(ScreenOptions, CopyToClipboardIsABooleanOrMissing) {
  const struct {
    const char* json;  // null: no options at all
    std::string want;
  } cases[] = {
      {nullptr, "true"},
      {"{}", "true"},
      {R"({"copy_to_clipboard":false,"other":1})", "false"},
      {R"({"copyToClipboard":false})", "true"},
      {"[]", "true"},
      {"[false]", "false"},
      {R"({"copy_to_clipboard":null})",
       "invalid args `options` for command `screen_pick_color`: invalid type: null, expected a boolean"},
      {"[null]", "invalid args `options` for command `screen_pick_color`: invalid type: null, expected a boolean"},
      {"[true, false]",
       "invalid args `options` for command `screen_pick_color`: invalid length 2, expected struct PickColorOptions "
       "with 1 elements"},
      {R"({"copy_to_clipboard":true,"copy_to_clipboard":true})",
       "invalid args `options` for command `screen_pick_color`: duplicate field `copy_to_clipboard`"},
      {R"({"copy_to_clipboard":"yes"})",
       "invalid args `options` for command `screen_pick_color`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    // Stays empty for the null row, which stands for a call without options and not for a JSON
    // null.
    std::optional<JsonValue> options;
    // Each text in the table must parse, even the one with a repeated key, so the duplicate is
    // reported by read_copy_option and not by the parser.
    if (c.json) options = json_parse(c.json).value();
    auto got = read_copy_option("screen_pick_color", options, "struct PickColorOptions");
    EXPECT_EQ(got.ok() ? (got.value() ? "true" : "false") : got.error(), c.want) << (c.json ? c.json : "none");
  }
}

}  // namespace
}  // namespace qx
