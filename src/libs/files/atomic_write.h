#pragma once
// Atomic replacement of a file: the content goes to a new temporary file in
// the target's directory, is flushed to storage and renamed over the target.
// With an expected SHA-256 it is a compare-and-swap, checked before writing
// and again just before the rename.
#include <string>
#include <string_view>

#include "value/result.h"
#include "value/value.h"

namespace qx {

// The result Object {"bytes", "sha256", "previous_sha256"} or the message.
// `expected`: the optional second argument (Null and Empty count as absent).
Result<Value> atomic_write(const std::string& target, std::string_view content, const Value* expected);

// Called (when set) after the temporary file is flushed and before the
// recheck, with the target path: lets a test change the target in between.
void set_atomic_write_recheck_hook(void (*hook)(const std::string& target)) noexcept;

}  // namespace qx
