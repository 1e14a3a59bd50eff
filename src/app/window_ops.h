#pragma once
// What the runtime and the commands see of the windowing shell: small
// interfaces, so that most of their logic is tested with fakes and no display.
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "appjson/app_error.h"

namespace qx {

// A rectangle in physical pixels.
struct PhysicalRect {
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
};

// What window_placement reads of a window in one go.
struct WindowGeometry {
  double scale_factor = 1;
  PhysicalRect outer;  // frame included
  PhysicalRect inner;  // the content
  std::optional<PhysicalRect> work_area;  // of the window's monitor; none: no monitor
};

enum class ResizeEdge { Top, Bottom, Left, Right, TopLeft, TopRight, BottomLeft, BottomRight };

// One native window, by label. The shell's windows carry each call over to
// the GUI thread themselves; failures are the toolkit's texts.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual AppResult<void> show() = 0;
  virtual AppResult<void> set_decorations(bool on) = 0;
  // A no-op where the platform draws no shadow of its own (X11).
  virtual AppResult<void> set_shadow(bool on) = 0;

  // The window commands' operations. A window that cannot do one (a narrow
  // stand-in) fails it.
  virtual AppResult<void> set_title(const std::string&) { return unsupported(); }
  virtual AppResult<void> set_size(double, double) { return unsupported(); }  // logical
  virtual AppResult<void> set_position(double, double) { return unsupported(); }  // logical
  virtual AppResult<WindowGeometry> geometry() { return unsupported(); }
  // The window first, then its web view.
  virtual AppResult<void> set_background_color(uint8_t, uint8_t, uint8_t) { return unsupported(); }
  virtual AppResult<void> set_fullscreen(bool) { return unsupported(); }
  virtual AppResult<void> set_resizable(bool) { return unsupported(); }
  virtual AppResult<void> minimize() { return unsupported(); }
  virtual AppResult<void> unminimize() { return unsupported(); }
  virtual AppResult<void> maximize() { return unsupported(); }
  virtual AppResult<void> unmaximize() { return unsupported(); }
  // Asks the window to close as its frame's button does; answers at once.
  virtual AppResult<void> close() { return unsupported(); }
  virtual AppResult<void> hide() { return unsupported(); }
  virtual AppResult<void> focus() { return unsupported(); }
  virtual AppResult<void> center() { return unsupported(); }
  virtual AppResult<bool> is_fullscreen() { return unsupported(); }
  virtual AppResult<bool> is_maximized() { return unsupported(); }
  virtual AppResult<bool> is_minimized() { return unsupported(); }
  virtual AppResult<bool> is_visible() { return unsupported(); }
  virtual AppResult<void> set_always_on_top(bool) { return unsupported(); }
  virtual AppResult<bool> is_always_on_top() { return unsupported(); }
  virtual AppResult<void> set_skip_taskbar(bool) { return unsupported(); }
  // Move and resize with the pointer, from where it is now.
  virtual AppResult<void> start_drag() { return unsupported(); }
  virtual AppResult<void> start_resize(ResizeEdge) { return unsupported(); }
  virtual AppResult<void> request_attention() { return unsupported(); }
  virtual void open_devtools() {}
  // Whether the window still exists.
  virtual bool exists() { return true; }

 protected:
  static Err<AppError> unsupported() { return err(AppError::webview("the window cannot do this")); }
};

// Evaluation of scripts in a window's web view. Any thread; fire and forget.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // A page event: dropped when the window is gone or when its document is
  // neither local nor of the application's remote origin.
  virtual void send_page_event(const std::string& label, std::string script) = 0;
  // The same event given as its name and detail; a sink that can group
  // events into one script takes them so.
  virtual void send_page_event_detail(const std::string& label, std::string_view name, std::string detail_json);
  // And `delivered` once the page has run it or it was dropped.
  virtual void send_page_event_tracked(const std::string& label, std::string_view name, std::string detail_json,
                                       std::function<void()> delivered);
};

// The script that dispatches one page event:
// window.dispatchEvent(new CustomEvent(<name>, { detail: <payload> }));
std::string page_event_script(std::string_view name, std::string_view payload_json);

// Dispatches a page event into the window labelled `label`; payload_json is
// the payload already written as JSON (nothing is dispatched when it is empty,
// the writer's failure).
void dispatch_page_event(EventSink& sink, const std::string& label, std::string_view name, std::string payload_json);

// {"paths":[...]} of the dropped paths.
std::string drag_files_payload(const std::vector<std::string>& paths);

// The absolute display form of each path, in order; a path that cannot be
// made absolute is left out.
std::vector<std::string> collect_drop_paths(const std::vector<std::string>& paths);

}  // namespace qx
