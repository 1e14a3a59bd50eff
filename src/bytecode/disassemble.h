#pragma once
// Human-readable listing of a chunk, for tests and debugging.
//
// One line per instruction: "<index> <Opcode> <operands>", registers as r<N>,
// symbols by name, constants as #<N>(<value>), targets as @<N>, binary
// operators by their token name. With spans on, each line ends with
// "  ; line:column" when the instruction has a span ("file:line:column" when
// the span's file is not the chunk's source path). Nested functions follow
// the code, each headed "function <index> <name>(<params>)" and indented.
#include <string>

#include "bytecode/chunk.h"

namespace qx {

struct DisassembleOptions {
  bool spans = false;      // append each instruction's line:column
  bool header = true;      // registers, constants and symbols before the code
  bool functions = true;   // nested functions after the code
};

std::string disassemble(const Chunk& chunk, const DisassembleOptions& options = {});

// Just the operands of one instruction, e.g. "Binary r2, r0, r1, Plus".
std::string disassemble_instr(const Chunk& chunk, const Instr& instr);

}  // namespace qx
