#pragma once
// Screen-selection sessions: at most one per process. A session captures
// every monitor, covers each with an overlay window, waits for the one
// selection an overlay hands over (or a cancellation) and closes the
// overlays again. The overlay commands reach the waiting session through
// `ScreenState`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/screen/capture.h"
#include "app/api/screen/pointer_note.h"
#include "app/channel.h"
#include "app/poison_mutex.h"
#include "value/result.h"

namespace qx {

enum class ScreenSelectionMode : uint8_t { PickColor, CaptureArea };
std::string_view screen_mode_word(ScreenSelectionMode mode);

struct ScreenSelection {
  enum class Kind : uint8_t { Pick, Capture, Cancelled };
  Kind kind = Kind::Cancelled;
  uint64_t monitor_index = 0;
  uint32_t x = 0, y = 0, width = 0, height = 0;
};

using ScreenFrames = std::shared_ptr<const std::vector<MonitorCapture>>;

struct ScreenSession {
  std::optional<OneShot<ScreenSelection>::Sender> sender;  // until the first completion or cancel
  uint64_t id = 0;
  ScreenFrames frames;  // null until the monitors are captured
  ScreenSelectionMode mode = ScreenSelectionMode::PickColor;
};

struct ScreenSelectorFields {
  std::optional<ScreenSession> session;
  uint64_t next_session_id = 1;  // a stored 0 counts as 1
};

inline constexpr std::string_view kScreenStateCorrupted = "Screen-selector state is corrupted";

class ScreenState {
 public:
  using Guard = PoisonMutex<ScreenSelectorFields>::Guard;
  // Nothing when a holder left by an exception (kScreenStateCorrupted).
  std::optional<Guard> lock_selector() { return fields_.lock(); }
  // Cancels the pending session with this id: true when the id matched,
  // also when the session was answered already.
  Result<bool, std::string> take_selection(uint64_t session_id);

 private:
  PoisonMutex<ScreenSelectorFields> fields_;
};

// Under the lock.
Result<ScreenSession*, std::string> check_screen_session(std::optional<ScreenSession>& session, uint64_t id);
Result<void, std::string> complete_screen_selection(std::optional<ScreenSession>& session, ScreenSelection selection);
Result<ScreenFrames, std::string> captured_frame(const ScreenSession& session);
Result<const MonitorCapture*, std::string> monitor_by_index(const std::vector<MonitorCapture>& frames,
                                                            uint64_t index);
void clear_screen_session(ScreenState& state, uint64_t id);

inline constexpr std::string_view kOverlayPagePath = "__qx_screen_overlay.html";
inline constexpr std::string_view kOverlayTitle = "QX Screen Selector";
std::string overlay_label(uint64_t session_id, uint64_t monitor_index);
std::string overlay_label_prefix(uint64_t session_id);
std::string overlay_url(uint64_t session_id, uint64_t monitor_index, ScreenSelectionMode mode);

struct OverlayWindowSpec {
  std::string label;
  std::string url;
  std::string title;
  std::vector<std::string> scripts;  // document-start scripts of the overlay
  std::optional<std::string> data_dir;
  // Shown under the page: the monitor as captured (it outlives the window's
  // creation); null: nothing.
  const MonitorCapture* backdrop = nullptr;
  bool deny_network = false;  // the http capability is denied
  // Called once, on the GUI thread, when the window is gone: destroyed by
  // any means, or closed by the shell because its page died or failed to load.
  std::function<void()> on_gone;
};

// The overlay windows as the session sees them; every call may come from
// the session's thread, the implementation takes it to the GUI thread.
class ScreenOverlayHost {
 public:
  virtual ~ScreenOverlayHost() = default;
  // Undecorated, not resizable, transparent, above other windows, no
  // taskbar entry; hidden until `show`.
  virtual Result<void, std::string> build(OverlayWindowSpec spec) = 0;
  virtual Result<void, std::string> set_position(const std::string& label, int32_t x, int32_t y) = 0;
  virtual Result<void, std::string> set_size(const std::string& label, uint32_t width, uint32_t height) = 0;
  virtual Result<void, std::string> show(const std::string& label) = 0;
  // Keyboard focus and the pointer and keyboard grab; failures are ignored.
  virtual void focus(const std::string& label) = 0;
  // Asks the window to close (its grab goes with it); a closed one is ignored.
  virtual void close(const std::string& label) = 0;
  // Every web-view window of the application that exists now.
  virtual std::vector<std::string> window_labels() = 0;
  // Where the window's view last saw the primary button; nothing when it
  // saw no press or is gone.
  virtual std::optional<OverlayPointerNote> pointer_note(const std::string& label) {
    (void)label;
    return std::nullopt;
  }
};

// Offers a job to the blocking pool; an error when the pool refuses it.
using BlockingOffer = std::function<Result<void, std::string>(std::function<void()>)>;
using MonitorCaptureJob = std::function<Result<std::vector<MonitorCapture>, std::string>()>;

struct ScreenSessionEnv {
  ScreenState& state;
  ScreenOverlayHost& overlays;
  BlockingOffer offer_blocking;
  MonitorCaptureJob capture;
  std::vector<std::string> overlay_scripts;
  std::optional<std::string> data_dir;  // the main web view's
};

struct ScreenSessionOutcome {
  ScreenFrames frames;
  ScreenSelection selection;
};

// Blocks the calling thread (never the GUI thread) until the session ends;
// every failure has closed the overlays and cleared the session first.
Result<ScreenSessionOutcome, std::string> run_screen_session(ScreenSessionEnv& env, ScreenSelectionMode mode);

// Asks each to close, then checks every 10 ms, 20 times at most, until none exists.
void close_overlays_and_wait(ScreenOverlayHost& overlays, const std::vector<std::string>& labels);

}  // namespace qx
