#pragma once
// The run's real clipboard, notifications, dialogs and key grabs: the shell
// module's table behind the interfaces of desktop_ops.h.
#include <functional>
#include <string>
#include <vector>

namespace qx {

class DesktopShell;

// Fills desktop_api() for this run. `deliver(label, event, payload)` runs
// on the GUI thread and hands a framework event to the window's listeners.
void wire_desktop_api(DesktopShell& shell,
                      std::function<void(const std::string& label, const std::string& event,
                                         const std::string& payload_json)>
                          deliver);

}  // namespace qx
