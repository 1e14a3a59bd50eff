#pragma once
// The screen tools of a desktop run: the shell module's capture, overlay
// windows and clipboard behind the interfaces of the session engine.
#include "app/api/screen/capture.h"
#include "app/desktop_shell.h"

namespace qx {

// Called once the shell is initialised, before any window is made;
// `overlay_relay` is the bridge's own world's script of the overlays.
void wire_screen_tools(DesktopShell& shell, std::string overlay_relay);

// capture_monitors_blocking over the shell module's capture at a known
// scale; needs DISPLAY but no initialised GTK (benchmarks).
Result<std::vector<MonitorCapture>, std::string> capture_with_shell(const QxShellApi* api, int32_t scale);

// The overlay windows' page-world bridge (it holds no key).
std::string_view screen_overlay_bridge_template();

}  // namespace qx
