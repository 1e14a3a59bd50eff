// Shared WebAssembly extensions in process, on the service guest
// (tests/fixtures/wasm/service.c; its path in QX_SERVICE_WASM, by default the
// release build's): a trivial call thread-locally and through a worker, and
// 8 submitting threads on a compute call against 1 and 4 workers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "extensions/shared/shared_service.h"

namespace {

using namespace qx;

// Compares calling a WebAssembly guest on the benchmark's own thread with submitting the call to a
// shared service. runner_for loads the guest under a manifest built in memory, and service wraps a
// shared-mode runner in a started SharedService, kept per worker count. The shared benchmarks
// encode their arguments once, then time submit_call, while the thread-local one times call_local
// directly. A guest that cannot be loaded comes back as null and makes the benchmark skip.
constexpr uint32_t kCounter = 1, kCompute = 6;

// The runtime text is spliced unquoted into the manifest, so it must be a complete JSON object. A
// missing file reads as zero bytes and ends in null, like a rejected manifest or a failed load.
std::shared_ptr<const WasmRunner> runner_for(const std::string& runtime) {
  const char* path = std::getenv("QX_SERVICE_WASM");
  std::ifstream in(path ? path : "build/tests/fixtures/wasm/service.wasm", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto manifest = ExtensionManifest::parse(
      R"({"format": "qxs", "format_version": 1, "name": "svc", "version": "1.0.0", "kind": "wasm",
          "abi": "qxs-wasi-1", "qx_min_version": "1.1.3", "api_version": 1, "entry": "service.wasm",
          "bindings": "bindings.json", "runtime": )" + runtime + "}");
  if (!manifest.ok() || bytes.empty()) return nullptr;
  ExtensionPackage p;
  p.path = "svc.qxs";
  p.manifest = *manifest;
  p.module_bytes = std::move(bytes);
  auto r = manifest->runtime.mode == RuntimeMode::Shared ? WasmRunner::load_shared(0, ".", p)
                                                         : WasmRunner::load_thread_local(0, ".", p);
  return r.ok() ? *r : nullptr;
}

// The lock matters because all 8 threads of BM_ComputeShared arrive here together, and only the
// first may start the service. The static map keeps each service running across benchmarks. A
// failed start leaves a null entry, so the next call tries again.
std::shared_ptr<SharedService> service(int workers) {
  static std::mutex m;
  static std::map<int, std::shared_ptr<SharedService>> made;
  std::lock_guard lock(m);
  auto& s = made[workers];
  if (!s) {
    auto r = runner_for(R"({"mode": "shared", "call_timeout_ms": 300000, "max_inflight_calls": 64, "workers": )" +
                        std::to_string(workers) + "}");
    if (r) {
      auto started = SharedService::start(r);
      if (started.ok()) s = *started;
    }
  }
  return s;
}

void BM_TrivialCallThreadLocal(benchmark::State& state) {
  auto r = runner_for(R"({"mode": "thread_local"})");
  if (!r) return state.SkipWithError("no service guest");
  for (auto _ : state) benchmark::DoNotOptimize(r->call_local(kCounter, "counter", "int", {}));
}
BENCHMARK(BM_TrivialCallThreadLocal);

void BM_TrivialCallShared(benchmark::State& state) {
  auto s = service(1);
  if (!s) return state.SkipWithError("no service guest");
  auto args = encode_extension_args(s->runner(), "counter", {});
  for (auto _ : state) benchmark::DoNotOptimize(s->submit_call(std::nullopt, kCounter, "counter", *args));
}
BENCHMARK(BM_TrivialCallShared);

void BM_ComputeShared(benchmark::State& state) {
  auto s = service(static_cast<int>(state.range(0)));
  if (!s) return state.SkipWithError("no service guest");
  const Value rounds = Value::integer(20000);
  auto args = encode_extension_args(s->runner(), "compute", std::span<const Value>(&rounds, 1));
  for (auto _ : state) benchmark::DoNotOptimize(s->submit_call(std::nullopt, kCompute, "compute", *args));
  state.SetItemsProcessed(state.iterations());
}
// The argument is the worker count; the submitting threads stay at 8. Wall time is used because
// the submitters' CPU time would miss work done on the workers.
BENCHMARK(BM_ComputeShared)->Arg(1)->Arg(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
