#pragma once
// Numeric settings read from the environment (the task and timer groups) and
// the naming of the runtime's own threads. Settings texts come from
// get_env_var (task/env_overrides.h), so script overrides made before a
// group is first read take effect.
//
// A setting never reports an error: an unset variable, one that is not valid
// UTF-8, one that does not parse, and 0 all give the default; a larger value
// than the maximum gives the maximum.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qx {

// The number a setting text holds: trimmed of white space, an optional
// leading "+", then decimal digits only. A number past the 64-bit range
// saturates (it is still "larger than the maximum"). Nothing when it does
// not parse.
std::optional<uint64_t> parse_setting_number(std::string_view text) noexcept;

// The effective value of one setting text (absent = unset) under the rule above.
uint64_t setting_value(std::optional<std::string_view> text, uint64_t fallback, uint64_t maximum) noexcept;

// Names the calling thread; a name past 15 bytes is cut to its first 15.
void set_current_thread_name(const char* name) noexcept;

}  // namespace qx
