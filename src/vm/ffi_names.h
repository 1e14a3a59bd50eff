#pragma once
// The rule of exported symbol names of native libraries, shared by member
// reads of a library, load schemas and calls.
#include <optional>
#include <string>
#include <string_view>

namespace qx {

// Nothing when `name` is a valid symbol name, else the message.
std::optional<std::string> check_ffi_symbol_name(std::string_view name);

}  // namespace qx
