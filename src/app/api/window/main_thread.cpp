#include "app/api/window/main_thread.h"

namespace qx {

namespace {
void trampoline(void* arg) { (*static_cast<const std::function<void()>*>(arg))(); }
}  // namespace

AppResult<void> MainThread::call(const QxShellApi* api, const std::function<void()>& fn) {
  if (api->call_on_main(&trampoline, const_cast<std::function<void()>*>(&fn)) != 0)
    return err(AppError::webview("the window loop has ended"));
  return {};
}

}  // namespace qx
