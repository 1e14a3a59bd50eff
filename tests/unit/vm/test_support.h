#pragma once
// Helpers for the machine's tests: compiling source text and building chunks by hand.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "bytecode/chunk.h"
#include "compiler/compiler.h"
#include "vm/vm.h"

namespace qx::vmtest {

inline Rc<Chunk> compile(std::string_view source, std::string_view path = "test.qx") {
  auto chunk = compile_source_text(path, ".", source);
  if (!chunk.ok()) {
    ADD_FAILURE() << chunk.error();
    return Chunk::create();
  }
  return std::move(chunk).value();
}

// The output of a whole run, or "ERROR: " and the error's display text.
inline std::string run(Vm& vm, std::string_view source) {
  Rc<Chunk> chunk = compile(source);
  auto out = vm.run_top_level(chunk);
  if (!out.ok()) return "ERROR: " + out.error().fmt();
  return *out;
}

inline std::string run(std::string_view source) {
  Vm vm;
  return run(vm, source);
}

}  // namespace qx::vmtest
