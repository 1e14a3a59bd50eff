#pragma once
// The entry of the desktop side of qx_app.
#include <optional>
#include <string>
#include <vector>

#include "appjson/app_error.h"

namespace qx {

// Resolves and prepares the plan, prints the start-up report on standard
// output, builds the start URL and runs the shell's loop; the process ends
// with the loop's status. Returns only the start URL's error or the shell's
// (it cannot be loaded, or no display).
AppResult<void> run_desktop_app(const std::optional<std::string>& target, std::vector<std::string> args);

}  // namespace qx
