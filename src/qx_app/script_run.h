#pragma once
#include <string>

#include "value/result.h"

namespace qx {

// Runs one script file for the language command line; the error is the text to show.
Result<void> run_script_file(const std::string& path);

}  // namespace qx
