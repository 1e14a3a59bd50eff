#pragma once
// The shell's windows as WindowOps, and the wiring of the window commands,
// the close handling and the tray into a desktop run.
#include <memory>
#include <string>

#include "app/desktop_shell.h"
#include "app/window_ops.h"

namespace qx {

std::unique_ptr<WindowOps> shell_window_ops(const QxShellApi* api, std::string label);

// Sets the window lookup, the main window's close handling, the tray's
// facility and its clicks.
void wire_window_commands(DesktopShell& shell);

}  // namespace qx
