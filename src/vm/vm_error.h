#pragma once
// VmError: the runtime error record of the interpreter and of every built-in
// and library operation that runs inside a Vm.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "bytecode/chunk.h"
#include "value/value.h"

namespace qx {

class Vm;

struct VmError {
  // Present only for a thrown value that left a call uncaught; such an error
  // can still be caught by a `try` of a calling function. Errors built from a
  // message carry none and pass every handler.
  std::optional<Value> value;
  std::string message;
  std::optional<InstrSpan> span;
  std::optional<std::string> function;
  uint64_t instruction = 0;

  // The message at the Vm's current span and function.
  [[gnu::cold]] static VmError runtime(const Vm& vm, uint64_t instruction, std::string message);
  [[gnu::cold]] static VmError from_message(const Vm& vm, uint64_t instruction, std::string_view message);
  // The message at `span` instead of the current one.
  [[gnu::cold]] static VmError with_span(const Vm& vm, uint64_t instruction, std::string message,
                                         std::optional<InstrSpan> span);
  // No span and no function: the register and symbol index errors of a
  // malformed chunk.
  [[gnu::cold]] static VmError bare(uint64_t instruction, std::string message);

  // The display text: one of four forms by which of span and function are
  // present, the span forms followed by the source excerpt with a caret.
  std::string fmt() const;
};

std::ostream& operator<<(std::ostream& os, const VmError& error);

}  // namespace qx
