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
#include "vm/vm_error.h"

namespace qx {

struct LibraryCall;

// The method entry of the QX object (registered for Kind::QX).
Result<Value, VmError> qx_module_call_method(const LibraryCall& call);

// PATH as get_env_var sees it, split at every ":" (empty entries stay; an
// unset PATH has none).
std::vector<std::string> path_entries();
// Joins the entries with ":" and stores the text as the PATH override; an
// entry containing ":" fails the whole update and PATH keeps its value.
Result<void> store_path_entries(const std::vector<std::string>& entries);

}  // namespace qx
