// The synchronous wait on a future that is ready at once: the fixed cost
// every blocking network call pays (a hop to an I/O thread and back).
#include <benchmark/benchmark.h>

#include "io/runtime.h"

namespace {

qx::asio::awaitable<qx::Result<int>> ready() { co_return 1; }

void BM_IoBlockOnReady(benchmark::State& state) {
  (void)qx::io_block_on(ready(), std::nullopt);  // the runtime exists
  for (auto _ : state) {
    qx::Result<int> r = qx::io_block_on(ready(), std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_IoBlockOnReady)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

void BM_IoBlockOnReadyWithLimit(benchmark::State& state) {
  (void)qx::io_block_on(ready(), std::nullopt);
  for (auto _ : state) {
    qx::Result<int> r = qx::io_block_on(ready(), std::chrono::seconds(30));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_IoBlockOnReadyWithLimit)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
