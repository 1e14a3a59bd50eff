#include "app/api/window/api_state.h"

#include "app/commands/dispatcher.h"

namespace qx {

Result<ApiStateGuard, std::string> lock_api_state(ApiStateMutex& state) {
  auto guard = state.lock();
  if (!guard) return err(std::string(kApiStateCorrupted));
  return std::move(*guard);
}

Result<bool, std::string> ApiState::flag_from_lock(ApiStateMutex& state) {
  QX_TRY(guard, lock_api_state(state));
  return guard->tray != nullptr;
}

ApiStateMutex& process_api_state() {
  // Never destroyed: calls and GUI callbacks may still reach it while the
  // process ends.
  static ApiStateMutex* state = new ApiStateMutex();
  return *state;
}

ApiStateMutex& api_state_of(const CommandEnv& env) {
  return env.api_state != nullptr ? *env.api_state : process_api_state();
}

}  // namespace qx
