#pragma once
// The runner's packaging commands over the project in the current directory.
#include "appjson/app_error.h"

namespace qx {

AppResult<void> pack_command();
AppResult<void> build_command();

}  // namespace qx
