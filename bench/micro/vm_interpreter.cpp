// The instruction loop on small programs: compiled once, run per iteration.
#include <benchmark/benchmark.h>

#include <string>

#include "compiler/compiler.h"
#include "vm/vm.h"

namespace {

qx::Rc<qx::Chunk> compile(const char* source) {
  auto chunk = qx::compile_source_text("bench.qx", ".", source);
  if (!chunk.ok()) {
    std::fprintf(stderr, "%s\n", chunk.error().c_str());
    std::abort();
  }
  return std::move(chunk).value();
}

void run_program(benchmark::State& state, const char* source) {
  qx::Rc<qx::Chunk> chunk = compile(source);
  for (auto _ : state) {
    qx::Vm vm;
    auto out = vm.run_top_level(chunk);
    if (!out.ok()) state.SkipWithError(out.error().fmt().c_str());
    benchmark::DoNotOptimize(out);
  }
}

// 100k iterations of integer arithmetic on function locals.
void BM_LocalLoop(benchmark::State& state) {
  run_program(state,
              "fn run(n) {\n let s = 0\n let i = 0\n while i < n {\n"
              "  s = (s + i * 3 + i % 7) % 1000000007\n  i = i + 1\n }\n return s\n}\nprint run(100000)");
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_LocalLoop);

// The same loop over globals at the top level.
void BM_GlobalLoop(benchmark::State& state) {
  run_program(state,
              "s = 0\ni = 0\nwhile i < 100000 {\n s = (s + i * 3 + i % 7) % 1000000007\n i = i + 1\n}\nprint s");
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_GlobalLoop);

// fib(20): 21891 calls of a global script function.
void BM_Fib(benchmark::State& state) {
  run_program(state, "fn fib(n) {\n if n < 2 {\n  return n\n }\n return fib(n - 1) + fib(n - 2)\n}\nprint fib(20)");
  state.SetItemsProcessed(state.iterations() * 21891);
}
BENCHMARK(BM_Fib);

// Float arithmetic and comparisons.
void BM_FloatLoop(benchmark::State& state) {
  run_program(state,
              "fn run(n) {\n let acc = 0.0\n let i = 0\n while i < n {\n  acc = acc * 0.5 + i / 3\n"
              "  i = i + 1\n }\n return acc\n}\nprint run(100000)");
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_FloatLoop);

// 10k object and array literals written into an array.
void BM_Literals(benchmark::State& state) {
  run_program(state,
              "fn run(n) {\n let a = []\n let i = 0\n while i < n {\n"
              "  a[i] = {id: i, pair: [i, i + 1]}\n  i = i + 1\n }\n return a\n}\nrun(10000)");
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Literals);

}  // namespace

BENCHMARK_MAIN();
