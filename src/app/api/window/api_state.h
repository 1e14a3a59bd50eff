#pragma once
// The shared state of the desktop command API: what a close of the main
// window does, the tray it holds and the path watchers. One record behind one
// mutex, living as long as the process; every reader goes through
// lock_api_state, and nobody holds it while calling the toolkit.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/poison_mutex.h"
#include "value/result.h"

namespace qx {

// The held tray icon and a running path watcher; their own areas define them.
class HeldTray;
class PathWatcher;

enum class CloseMode { Exit, Hide, Tray };

struct ApiState {
  // Present exactly while the tray is enabled.
  std::shared_ptr<HeldTray> tray;
  std::map<std::string, std::shared_ptr<PathWatcher>> path_watchers;
  // Close mode exit: a close request becomes "qx://window/close_requested".
  bool close_intercept = false;
  // One-shot: the next close handled in exit mode goes through.
  bool close_now = false;
  CloseMode close_mode = CloseMode::Exit;

  // Whether a tray is held, read under lock_api_state.
  static Result<bool, std::string> flag_from_lock(PoisonMutex<ApiState>& state);
};

using ApiStateMutex = PoisonMutex<ApiState>;
using ApiStateGuard = PoisonMutex<ApiState>::Guard;

inline constexpr std::string_view kApiStateCorrupted = "Desktop API state is corrupted";

// The guard, or "Desktop API state is corrupted" (the lock already released).
Result<ApiStateGuard, std::string> lock_api_state(ApiStateMutex& state);

// The process's ApiState.
ApiStateMutex& process_api_state();

struct CommandEnv;
// The command environment's ApiState: its own when a test gives one, else
// the process's.
ApiStateMutex& api_state_of(const CommandEnv& env);

}  // namespace qx
