/*
 * Builds the records that carry a failure out of the machine and turns them into display text. The
 * factories that take a Vm go through runtime, which copies span and function at that moment, so
 * the position is that of the call. Later fmt works from the record alone, without the Vm.
 */
#include "vm/vm_error.h"

#include <ostream>

#include "source/source.h"
#include "vm/vm.h"

namespace qx {

VmError VmError::runtime(const Vm& vm, uint64_t instruction, std::string message) {
  VmError e;
  e.message = std::move(message);
  e.span = vm.current_span();
  e.function = vm.current_function();
  e.instruction = instruction;
  return e;
}

VmError VmError::from_message(const Vm& vm, uint64_t instruction, std::string_view message) {
  return runtime(vm, instruction, std::string(message));
}

VmError VmError::with_span(const Vm& vm, uint64_t instruction, std::string message, std::optional<InstrSpan> span) {
  VmError e = runtime(vm, instruction, std::move(message));
  // Replaces the current span even when the given one is empty; the text then has no position, but
  // the function name stays.
  e.span = std::move(span);
  return e;
}

VmError VmError::bare(uint64_t instruction, std::string message) {
  VmError e;
  e.message = std::move(message);
  e.instruction = instruction;
  return e;
}

std::string VmError::fmt() const {
  const std::string at = std::to_string(instruction);
  // Span main:3:5, function f and instruction 12 give "main:3:5: VM error (function f, instruction
  // @12): ".
  if (span) {
    std::string out = span->file + ":" + std::to_string(span->line) + ":" + std::to_string(span->column) + ": ";
    if (function)
      out += "VM error (function " + *function + ", instruction @" + at + "): ";
    else
      out += "VM error (command @" + at + "): ";
    out += message;
    out += render_source_caret(*span);
    return out;
  }
  if (function) return "VM error (function " + *function + ", instruction @" + at + "): " + message;
  return "VM error @" + at + ": " + message;
}

std::ostream& operator<<(std::ostream& os, const VmError& error) { return os << error.fmt(); }

}  // namespace qx
