// Compiles arbitrary text as a program and runs it in a sandboxed Vm with a
// step budget: whatever the program does, the run must end with its output
// or an orderly error, never a crash, sanitizer report or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "compiler/compiler.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx::fuzz::deny_all_capabilities();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto chunk = qx::compile_source_text("fuzz.qx", ".", text);
  if (!chunk.ok()) {
    if (chunk.error().empty()) qx::fuzz::fail("compile failure without message");
    return 0;
  }
  const qx::fuzz::CycleLeakWaiver waiver(qx::fuzz::may_store_cycles(text));
  qx::fuzz::run_sandboxed(*chunk);
  return 0;
}
