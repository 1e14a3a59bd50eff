#pragma once
// The screen tools of a desktop run: the shell module's capture, overlay
// windows and clipboard behind the interfaces of the session engine.
#include "app/desktop_shell.h"

namespace qx {

// Called once the shell is initialised, before any window is made.
void wire_screen_tools(DesktopShell& shell, std::string overlay_bridge);

// The overlay windows' bridge with the process's key in place.
std::string screen_overlay_bridge_script(std::string_view key);
std::string_view screen_overlay_bridge_template();

}  // namespace qx
