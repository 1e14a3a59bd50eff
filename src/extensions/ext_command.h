#pragma once
// `qx ext <cmd>`: the extension toolchain of the language command line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/bindings.h"

namespace qx {

// Nothing on success, else the error text the command line reports.
std::optional<std::string> run_ext_command(const std::vector<std::string>& args);

bool is_help_flag(std::string_view text) noexcept;
void print_ext_usage();
// "add(value:int, path:string path_read) -> int"
std::string format_binding_signature(std::string_view name, const std::vector<BindingParam>& params,
                                     std::string_view returns);

}  // namespace qx
