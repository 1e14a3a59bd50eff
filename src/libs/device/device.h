#pragma once
// The device module: `device()` and the Device values it opens. The caller
// has checked the device capability.
#include <span>
#include <string_view>

#include "value/result.h"
#include "value/value.h"

namespace qx {

// For the module object (no handle) and opened devices alike.
Result<Value> device_call_method(const Value& receiver, std::string_view name, std::span<const Value> args);

}  // namespace qx
