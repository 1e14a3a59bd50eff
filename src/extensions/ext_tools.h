#pragma once
// `qx ext build`, `check` and `install`, and the helpers the registry
// installer shares with them: the trial load, the install layout and the
// removal of older installed versions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/collector.h"
#include "extensions/package.h"
#include "value/result.h"

namespace qx {

std::optional<std::string> ext_build(const std::vector<std::string>& args);
std::optional<std::string> ext_check(const std::vector<std::string>& args);
std::optional<std::string> ext_install(const std::vector<std::string>& args);

Result<std::string> resolve_directory(const std::string& path);
// Prepares the package's runner as module 0 and drops it, then builds the
// registry of a copy of it; no extension code runs.
Result<void> verify_package_loads(const ExtensionPackage& package, const std::string& project_dir);

// The collected files as a .qxs archive written to `fd`: collector order, no
// directory entries, fixed time and mode, contents streamed in 8192-byte pieces.
Result<void> write_extension_package(int fd, const std::vector<ProjectFile>& files);

std::string extension_install_dir(std::string_view project, std::string_view name);
std::string package_file_name(std::string_view name, std::string_view version);
std::string installed_package_path(std::string_view project, std::string_view name, std::string_view version);
// Regular files "{name}-*.qxs" (any case of the suffix); links and dot files stay.
Result<std::vector<std::string>> old_extension_version_files(const std::string& directory, std::string_view name);
Result<void> remove_old_extension_versions(const std::string& directory, std::string_view name);

}  // namespace qx
