#pragma once
// Internal to the built-in functions: the entries that live in files of
// their own (module constructors, web-response built-ins) and the helpers
// they share with the dispatcher.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bytecode/chunk.h"
#include "value/result.h"
#include "value/value.h"
#include "vm/vm.h"

namespace qx {

using BuiltinResult = Result<Value, VmError>;

// A runtime error of a built-in at the current position.
[[gnu::cold]] inline BuiltinResult builtin_error(const Vm& vm, uint64_t instruction, std::string message) {
  return err(VmError::runtime(vm, instruction, std::move(message)));
}

// The display text of argument i, or the empty text when absent.
inline std::string arg_text(std::span<const Value> args, size_t i) {
  return i < args.size() ? args[i].to_string() : std::string();
}

// `text` resolved against the running script's directory ("@" is the base directory).

// The fifteen module constructors; `name` is one of them.
BuiltinResult call_module_constructor(Vm& vm, std::string_view name, std::span<const Value> args,
                                      uint64_t instruction);
// `header`, `status_code`, `redirect`, `send_file`.
bool is_web_response_builtin(std::string_view name) noexcept;
BuiltinResult call_web_response_builtin(Vm& vm, std::string_view name, std::span<const Value> args,
                                        uint64_t instruction);

// The time limit of a synchronous I/O wait in milliseconds (QX_IO_TIMEOUT_MS,
// 30000 when unset or invalid).
uint64_t io_default_timeout_millis();

// SplitMix64's output function, and the float in [0, 1] that `rand` draws from
// a state.
uint64_t splitmix64_mix(uint64_t z) noexcept;
double rand_unit_from_state(uint64_t state) noexcept;
// The result of `rand` for the given arguments and unit draw r.
Value rand_from_unit(double r, std::span<const Value> args);

}  // namespace qx
