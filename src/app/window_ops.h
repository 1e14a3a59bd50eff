#pragma once
// What the runtime and the commands see of the windowing shell: small
// interfaces, so that most of their logic is tested with fakes and no display.
#include <string>
#include <string_view>
#include <vector>

#include "appjson/app_error.h"

namespace qx {

// One native window, by label. Calls run on the GUI thread.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual AppResult<void> show() = 0;
  virtual AppResult<void> set_decorations(bool on) = 0;
  // A no-op where the platform draws no shadow of its own (X11).
  virtual AppResult<void> set_shadow(bool on) = 0;
};

// Evaluation of scripts in a window's web view. Any thread; fire and forget.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // A page event: dropped when the window is gone or when its document is
  // neither local nor of the application's remote origin.
  virtual void send_page_event(const std::string& label, std::string script) = 0;
};

// The script that dispatches one page event:
// window.dispatchEvent(new CustomEvent(<name>, { detail: <payload> }));
std::string page_event_script(std::string_view name, std::string_view payload_json);

// Dispatches a page event into the window labelled `label`; payload_json is
// the payload already written as JSON (nothing is dispatched when it is empty,
// the writer's failure).
void dispatch_page_event(EventSink& sink, const std::string& label, std::string_view name,
                         std::string_view payload_json);

// {"paths":[...]} of the dropped paths.
std::string drag_files_payload(const std::vector<std::string>& paths);

// The absolute display form of each path, in order; a path that cannot be
// made absolute is left out.
std::vector<std::string> collect_drop_paths(const std::vector<std::string>& paths);

}  // namespace qx
