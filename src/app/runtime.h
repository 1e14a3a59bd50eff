#pragma once
// The desktop runtime's shared state and its lock.
#include <optional>

#include "app/poison_mutex.h"
#include "appjson/app_error.h"

namespace qx {

// The runtime state's lock: a poisoned one fails with the Runtime error that
// every caller passes on as its display text.
template <class T>
AppResult<typename PoisonMutex<T>::Guard> lock_runtime_state(PoisonMutex<T>& state) {
  std::optional<typename PoisonMutex<T>::Guard> guard = state.lock();
  if (!guard) return err(AppError::runtime("desktop runtime state lock is poisoned"));
  return std::move(*guard);
}

}  // namespace qx
