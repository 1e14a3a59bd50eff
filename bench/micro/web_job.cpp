// One dynamic request's job without the server: a fresh Vm, the entry file
// from the thread's compiled-file cache (a hit on a file older than the
// cache's trust window), the run and the read-back. The cache counters show
// that the timed runs compile nothing.
#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "vm/compile_cache.h"
#include "web/request_job.h"

namespace {

namespace fs = std::filesystem;

void BM_WebRequestJob(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("qx-bench-web-job-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path entry = dir / "main.qx";
  std::ofstream(entry) << "print \"ok\"\n";
  const timeval old[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
  ::utimes(entry.c_str(), old);
  qx::WebRequestJob job{dir.string(), entry.string(), (dir / "uploads").string(), nullptr, {}, {}};
  job.request.method = job.request.server_method = "GET";
  job.request.version = "HTTP/1.1";
  job.request.scheme = "http";
  job.request.query = "name=x";
  job.request.headers = {{"host", "127.0.0.1"}, {"user-agent", "bench"}, {"accept", "*/*"}};
  (void)qx::run_web_request_script(job);  // the one compile
  const qx::CacheStats before = qx::CacheStats::for_thread();
  for (auto _ : state) {
    qx::Result<qx::WebJobOutput> out = qx::run_web_request_script(job);
    if (!out || out->body != "ok") state.SkipWithError("the job failed");
    benchmark::DoNotOptimize(out);
  }
  const qx::CacheStats& after = qx::CacheStats::for_thread();
  state.counters["misses"] = static_cast<double>(after.compiled_file_misses - before.compiled_file_misses);
  state.counters["hits"] = static_cast<double>(after.compiled_file_hits - before.compiled_file_hits);
  state.counters["fingerprints"] =
      static_cast<double>(after.compiled_file_fingerprint_checks - before.compiled_file_fingerprint_checks);
  fs::remove_all(dir);
}
BENCHMARK(BM_WebRequestJob)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
