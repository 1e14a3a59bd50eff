#pragma once
// Carries work over to the GUI thread and waits for it. Never called with a
// state lock held: the GUI thread's close handling takes those locks.
#include <functional>

#include "app/shell/shell_abi.h"
#include "appjson/app_error.h"

namespace qx {

class MainThread {
 public:
  // Runs `fn` on the GUI thread (in place when called there); fails, `fn`
  // not run, once the loop has ended.
  static AppResult<void> call(const QxShellApi* api, const std::function<void()>& fn);
};

}  // namespace qx
