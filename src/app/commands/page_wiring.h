#pragma once
// The page commands in a desktop run: the bridge scripts of every window, the
// "qx" message handler, the per-window event listeners and the application
// handle, over the shell's interface.
namespace qx {

class DesktopShell;
struct AppJson;

void wire_page_commands(DesktopShell& shell, const AppJson& config);

}  // namespace qx
