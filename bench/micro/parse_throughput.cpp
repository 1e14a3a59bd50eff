// Front-end throughput: lexing and parsing a generated script of a given size.
// Bytes per second must stay flat as the size grows (linear time).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "lexer/token.h"
#include "parser/parser.h"

namespace {

// A mix of the common statement and expression forms, repeated to `bytes`.
std::string generate_script(std::size_t bytes) {
  static const char* const kChunk[] = {
      "let total = 0\n",
      "fn add(a, b = 2) {\n  return a + b * 3 - (a - b) / 2\n}\n",
      "for i in 0..100 step 2 {\n  total += add(i, i % 7) ** 2\n  if total > 1000 { break }\n}\n",
      "items = [1, 2, 3, \"four\", 5.5, true, null]\n",
      "obj = {name: \"x\", count: 3, nested: {a: [1, 2], b: fn(x) { return x }}}\n",
      "value = obj.nested.a[0] + obj.count ?? 0\n",
      "label = match value {\n  1 => \"one\"\n  2 => \"two\"\n  _ => `many ${value}`\n}\n",
      "class Counter {\n  pub n: 0\n  pub inc(by = 1) { this.n += by\n return this }\n}\n",
      "c = Counter::new()\nc.inc(2).inc()\n",
      "square = x -> x * x\npair = (a, b) -> [a, b]\n",
      "try {\n  risky(items, obj)\n} catch err {\n  println \"failed: \" + err\n}\n",
      "while total > 0 && !done { total -= 1; done = total < 10 || total == 42 }\n",
      "ok = /^[a-z]+$/i\nprint ok ? \"y\" : \"n\"\n",
  };
  std::string out;
  out.reserve(bytes + 256);
  std::size_t i = 0;
  while (out.size() < bytes) {
    out += kChunk[i % std::size(kChunk)];
    ++i;
  }
  return out;
}

// One untimed parse first, so the heap holds the tree's memory already.
void warm_up(const std::string& src) {
  qx::Parser p = qx::Parser::with_path("bench.qx", src, qx::tokenize(qx::Lexer::new_(src)));
  auto program = p.parse_program();
  benchmark::DoNotOptimize(program.ok());
}

void BM_LexAndParse(benchmark::State& state) {
  const std::string src = generate_script(static_cast<std::size_t>(state.range(0)) << 20);
  warm_up(src);
  for (auto _ : state) {
    qx::Parser p = qx::Parser::with_path("bench.qx", src, qx::tokenize(qx::Lexer::new_(src)));
    auto program = p.parse_program();
    if (!program.ok()) {
      state.SkipWithError(program.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(program->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_LexAndParse)->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_Lex(benchmark::State& state) {
  const std::string src = generate_script(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto tokens = qx::tokenize(qx::Lexer::new_(src));
    benchmark::DoNotOptimize(tokens.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Lex)->Arg(5)->Unit(benchmark::kMillisecond);

// Parsing alone, including dropping the tree (the copy of the token vector
// is excluded from the timing).
void BM_Parse(benchmark::State& state) {
  const std::string src = generate_script(static_cast<std::size_t>(state.range(0)) << 20);
  const auto tokens = qx::tokenize(qx::Lexer::new_(src));
  warm_up(src);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = tokens;
    state.ResumeTiming();
    qx::Parser p = qx::Parser::with_path("bench.qx", src, std::move(copy));
    auto program = p.parse_program();
    benchmark::DoNotOptimize(program.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Parse)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

// glibc hands the freed tree back to the kernel between iterations once it
// passes its trim threshold, so large sizes would measure first-touch page
// faults instead of the front end. Keep freed memory for reuse, as a process
// compiling one script after another would.
int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest value glibc accepts
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
