#pragma once
// Checks the invariants that the compiler guarantees for every finished
// chunk: one span per instruction; every register, symbol, constant and
// function operand in range; every target an existing instruction; the last
// instruction ReturnEmpty; every operand list inside `lists`. Nested chunks
// are checked too. Operands that a flag marks as absent are not checked.
// For tests, fuzzing and loaders of chunks that did not come from the compiler.
#include <string>

#include "bytecode/chunk.h"
#include "value/result.h"

namespace qx {

// The first violation found, as "instruction @N (Opcode): ..." or a chunk-level message.
Result<void> verify_chunk(const Chunk& chunk);

// The same operand, target and last-instruction checks for this chunk's own
// code only (spans and nested chunks are not looked at): what the VM needs to
// run the code without checking each operand.
bool code_is_well_formed(const Chunk& chunk);

}  // namespace qx
