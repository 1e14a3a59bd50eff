#pragma once
// The two rules every resource path passes before a file is touched.
#include <string>
#include <string_view>

#include "appjson/app_error.h"

namespace qx {

// Empty, NUL, absolute and ".." paths are refused (Bundle errors); "." and
// empty components pass, and '\' is an ordinary character.
AppResult<void> check_resource_path(std::string_view path);
// The canonical path of root/path when it lies under the canonical root
// (component-wise); Io when either cannot be resolved (a missing file too).
// Neither reads nor opens the file.
AppResult<std::string> check_project_resource(const std::string& root, std::string_view path);
// Component-wise: `path` is `root` or lies below it (both canonical).
bool path_is_under(std::string_view path, std::string_view root);
// realpath(3) as a result.
AppResult<std::string> canonical_path(const std::string& path);

}  // namespace qx
