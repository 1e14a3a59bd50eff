#pragma once
#include <string>
#include <vector>

namespace qx {

// The path of the running executable, read once; empty when it cannot be told.
const std::string& executable_path();
// The role choice: an appended bundle, or "qx_app" in the lower-cased file name.
bool runs_as_application_runner();
// The application runner's command line; returns the process exit status.
int run_application_runner(const std::vector<std::string>& args);

}  // namespace qx
