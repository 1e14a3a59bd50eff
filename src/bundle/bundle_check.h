#pragma once
// The report of `qx_app bundle-check`, as a function of the executable it
// looks at, so tests can point it at runner copies that carry payloads.
#include <string>

#include "appjson/app_error.h"

namespace qx {

// Appends "No bundle detected", or "Bundle detected", "Files:" and "- {}" per
// file, to `out` (lines end in "\n"); a payload that does not open is the error.
AppResult<void> bundle_check_report(const std::string& executable, std::string& out);

}  // namespace qx
