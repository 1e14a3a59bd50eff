// Prints the cost of task(f).await() for a trivial f through the machine:
// snapshot of the program, queueing, a fresh Vm on the worker, and the
// restored result. Run by hand.
#include <chrono>
#include <cstdio>
#include <vector>

#include "compiler/compiler.h"
#include "vm/vm.h"

int main() {
  using namespace qx;
  auto chunk = compile_source_text("measure.qx", ".", "fn f() { return 1 }\n");
  if (!chunk.ok()) return 1;
  Vm vm;
  if (!vm.run_top_level(*chunk).ok()) return 1;
  std::vector<Value> args{*vm.get_global("f")};
  constexpr int kWarm = 200;
  constexpr int kRuns = 5000;
  for (int pass = 0; pass < 2; ++pass) {
    const int n = pass == 0 ? kWarm : kRuns;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      auto t = vm.builtin_task(chunk->get(), args, 0);
      if (!t.ok()) return 2;
      auto r = vm.task_call_method(chunk->get(), *t, "await", {}, 0);
      if (!r.ok()) return 3;
    }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    if (pass == 1) std::printf("task(f).await(): %.1f us per task over %d tasks\n", us, n);
  }
  return 0;
}
