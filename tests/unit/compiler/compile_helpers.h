#pragma once
// Helpers for compiler tests: compile a source text with the real front end
// and show the chunk as a listing.
#include <string>
#include <string_view>

#include "bytecode/chunk.h"
#include "bytecode/disassemble.h"
#include "bytecode/verify.h"
#include "compiler/compiler.h"

namespace qx::test {

// The chunk, or the display text of the first error.
inline Result<Rc<Chunk>, std::string> compile_text(std::string_view src, bool for_eval = false) {
  return compile_source_text("t.qx", ".", src, for_eval);
}

// The instructions with their spans, nested functions indented after them;
// or "error: <display text>".
inline std::string listing(std::string_view src, bool for_eval = false) {
  auto r = compile_text(src, for_eval);
  if (!r.ok()) return "error: " + r.error();
  auto v = verify_chunk(**r);
  if (!v.ok()) return "invalid chunk: " + v.error();
  return disassemble(**r, {.spans = true, .header = false, .functions = true});
}

}  // namespace qx::test
