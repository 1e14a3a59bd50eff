#pragma once
// The methods of the reserved `QX` object: environment variables and the
// PATH list seen through the process-wide overrides (task/env_overrides.h),
// and what the runtime knows about itself (vm/system_info.h).
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"
#include "value/value.h"

namespace qx {

class Vm;

// One method call on the QX object; a failure is the message text.
Result<Value> qx_module_call_method(const Vm& vm, std::string_view name, std::span<const Value> args);

// PATH as get_env_var sees it, split at every ":" (empty entries stay; an
// unset PATH has none).
std::vector<std::string> path_entries();
// Joins the entries with ":" and stores the text as the PATH override; an
// entry containing ":" fails the whole update and PATH keeps its value.
Result<void> store_path_entries(const std::vector<std::string>& entries);

}  // namespace qx
