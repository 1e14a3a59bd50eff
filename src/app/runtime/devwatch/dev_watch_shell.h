#pragma once
// The main window of a desktop run as the hot reload drives it.
#include <memory>

#include "app/runtime/devwatch/dev_watch.h"

namespace qx {

class DesktopShell;
std::shared_ptr<ReloadWindow> shell_reload_window(DesktopShell& shell);

}  // namespace qx
