#include "app/api/window/close_handling.h"

#include <utility>

namespace qx {

namespace {

// A poisoned lock counts as exit.
CloseMode read_close_mode(ApiStateMutex& state) {
  auto guard = lock_api_state(state);
  return guard.ok() ? (*guard)->close_mode : CloseMode::Exit;
}

// Reads and clears the one-shot; a poisoned lock counts as false.
bool take_close_now(ApiStateMutex& state) {
  auto guard = lock_api_state(state);
  if (!guard.ok()) return false;
  return std::exchange((*guard)->close_now, false);
}

bool read_close_intercept(ApiStateMutex& state) {
  auto guard = lock_api_state(state);
  return guard.ok() && (*guard)->close_intercept;
}

}  // namespace

bool on_main_window_event(ApiStateMutex& state, MainWindowHooks& hooks) {
  CloseMode mode = read_close_mode(state);
  if (mode == CloseMode::Tray && !hooks.tray_host_present()) {
    // Hidden with no tray to bring it back, the window would be lost for
    // good: this close goes as exit.
    hooks.warn(std::string(kNoTrayHostWarning));
    mode = CloseMode::Exit;
  }
  switch (mode) {
    case CloseMode::Hide:
      hooks.hide_window();
      return true;
    case CloseMode::Tray:
      (void)hooks.enable_default_tray();
      hooks.hide_window();
      return true;
    case CloseMode::Exit: break;
  }
  if (!take_close_now(state) && read_close_intercept(state)) {
    hooks.dispatch_close_requested();
    return true;
  }
  hooks.stop_services();
  return false;
}

}  // namespace qx
