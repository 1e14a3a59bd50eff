#pragma once
// EnvOverrides: the process-wide table of environment changes made by
// scripts. The real process environment is never written (no setenv: other
// threads may be reading it); every environment read of the runtime goes
// through get_env_var, and child processes get the table applied to their
// environment.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/result.h"

namespace qx {

// One entry: the value text, or nothing for the removed mark.
using EnvOverride = std::optional<std::string>;

// The text of variable `name`: the table's entry when it has one (the removed
// mark gives nothing, without looking further), else the process
// environment's value when it is valid UTF-8. A poisoned table is skipped.
std::optional<std::string> get_env_var(std::string_view name);

// The table's own entry for `name`; nothing when it has none (or is poisoned).
std::optional<EnvOverride> env_override_entry(std::string_view name);

// Writes the value (or, with nothing, the removed mark) for `name`, replacing
// an earlier entry. Fails with "QX environment variable override lock is
// poisoned" once a writer has failed inside the table.
Result<void> env_override_write(std::string_view name, EnvOverride value);

// Every entry of the table (unspecified order), taken under the shared lock;
// nothing when the table is poisoned, so callers skip it.
std::optional<std::vector<std::pair<std::string, EnvOverride>>> env_overrides_entries();

// A name a child's environment can hold: not empty, no "=" (it would set
// another variable) and no NUL (it would cut the entry short). Fails with
// "environment variable name `{}` contains a NUL byte" (the NUL shown as
// "\0") or "environment variable name `{}` is empty or contains `=`".
Result<void> check_child_env_name(std::string_view name);

// A value a child's environment can hold: no NUL. Fails with
// "environment variable `{}` value contains a NUL byte" (the value is not
// shown: it may be a secret).
Result<void> check_child_env_value(std::string_view name, std::string_view value);

inline constexpr std::string_view kEnvOverridesPoisoned = "QX environment variable override lock is poisoned";

}  // namespace qx
