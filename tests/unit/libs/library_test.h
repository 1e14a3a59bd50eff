#pragma once
// Helpers of the library modules' tests: method calls through the
// dispatcher, as a script's call reaches them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "libs/libs.h"
#include "vm/vm.h"

namespace qx::libtest {

// The method's value, or "ERROR: " and the error's message.
struct CallOutcome {
  bool ok = false;
  Value value;
  std::string message;
};

inline CallOutcome call(Vm& vm, const Value& receiver, std::string_view name, std::vector<Value> args = {}) {
  register_library_modules();
  Result<Value, VmError> r = vm.call_method(nullptr, receiver, name, args, false, 0);
  if (!r) return {false, Value(), std::move(r).error().message};
  return {true, std::move(r).value(), {}};
}

// The display text of the result, or "ERROR: " and the message.
inline std::string call_text(Vm& vm, const Value& receiver, std::string_view name, std::vector<Value> args = {}) {
  CallOutcome out = call(vm, receiver, name, std::move(args));
  return out.ok ? out.value.to_string() : "ERROR: " + out.message;
}

}  // namespace qx::libtest
