#pragma once
// What a close request of the main window does: hide it, move the
// application to the tray, hand the decision to the page, or let it close
// and stop the plan's script services. Runs on the GUI thread; takes the
// ApiState lock and the runtime-state lock one after the other, never both.
#include <string>

#include "app/api/window/api_state.h"
#include "value/result.h"

namespace qx {

// The main window and the application as the close handling sees them.
class MainWindowHooks {
 public:
  virtual ~MainWindowHooks() = default;
  virtual void hide_window() = 0;
  // tray_enable_default.
  virtual Result<void, std::string> enable_default_tray() = 0;
  // Whether a tray host would show the tray now (a status-notifier host or
  // an XEmbed tray).
  virtual bool tray_host_present() = 0;
  virtual void dispatch_close_requested() = 0;
  // LaunchPlan::stop_services under the runtime-state lock (skipped when it
  // is poisoned).
  virtual void stop_services() = 0;
  // One line on standard error.
  virtual void warn(const std::string& line) = 0;
};

inline constexpr std::string_view kNoTrayHostWarning =
    "No system tray is available; closing the window exits instead of hiding it in the tray";

// The main window's delete event; true prevents the close.
bool on_main_window_event(ApiStateMutex& state, MainWindowHooks& hooks);

}  // namespace qx
