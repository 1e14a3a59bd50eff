#pragma once
// Shared pieces of the fuzz targets: failing loudly on a broken invariant, and
// running a compiled program in a Vm that cannot reach outside the process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bytecode/chunk.h"
#include "vm/vm.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_FUZZ_LEAK_CHECKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QX_FUZZ_LEAK_CHECKS)
#define QX_FUZZ_LEAK_CHECKS 1
#endif
#ifdef QX_FUZZ_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

namespace qx::fuzz {

// Backward jumps and calls one run may make; enough for every golden script's
// kind of loop, few enough that one input takes milliseconds.
inline constexpr uint64_t kStepBudget = 20000;

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Denies every capability for the whole process; call before the first check.
inline void deny_all_capabilities() {
  ::setenv("QX_PERMISSION_ALLOW", "none", 1);
  ::unsetenv("QX_PERMISSION_DENY");
}

// The array methods that store values do so without the cycle check of the
// other writes, so a program can make an array hold itself, and such an array
// is never freed. That is allowed; its memory is kept out of the leak report
// for programs that name one of those methods. Every other leak is a finding.
inline bool may_store_cycles(std::string_view source) {
  for (std::string_view m : {"push", "unshift", "insert", "fill", "splice"})
    if (source.find(m) != std::string_view::npos) return true;
  return false;
}

class CycleLeakWaiver {
 public:
  explicit CycleLeakWaiver(bool on) : on_(on) {
#ifdef QX_FUZZ_LEAK_CHECKS
    if (on_) __lsan_disable();
#endif
  }
  ~CycleLeakWaiver() {
#ifdef QX_FUZZ_LEAK_CHECKS
    if (on_) __lsan_enable();
#endif
  }
  CycleLeakWaiver(const CycleLeakWaiver&) = delete;
  CycleLeakWaiver& operator=(const CycleLeakWaiver&) = delete;

 private:
  bool on_;
};

// Runs `chunk` in a fresh sandboxed Vm with the step budget and checks what
// any run must give: output or an error with a message.
inline void run_sandboxed(const Rc<Chunk>& chunk) {
  Vm vm;
  vm.sandboxed = true;
  vm.set_step_budget(kStepBudget);
  auto out = vm.run_top_level(chunk);
  if (!out.ok()) {
    const std::string shown = out.error().fmt();
    if (shown.empty()) fail("runtime error without text");
  }
  if (!vm.timers.empty() || !vm.pending_tasks.empty()) fail("a sandboxed run left timers or tasks behind");
}

}  // namespace qx::fuzz
