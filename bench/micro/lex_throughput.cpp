// Lexer throughput over a generated ~5 MB script mixing the constructs of
// everyday code: names and keywords, numbers, strings with escapes and
// non-ASCII text, template strings, regex literals, comments and line ends.
#include <benchmark/benchmark.h>

#include <string>

#include "lexer/token.h"

namespace {

std::string make_script(std::size_t target_bytes) {
  static const char* const kBlock =
      "// Compute totals for one batch of orders\n"
      "fn total_$(orders, rate = 0.25) {\n"
      "  let sum = 0\n"
      "  for order in orders {\n"
      "    if order.qty >= 10 && order.price != null {\n"
      "      sum += order.qty * order.price * (1 - rate)\n"
      "    } elseif order.qty > 0 {\n"
      "      sum = sum + order.qty * order.price / 2\n"
      "    } else { continue }\n"
      "  }\n"
      "  /* round to cents */\n"
      "  return (sum * 100).round() / 100\n"
      "}\n"
      "let pattern = /^[a-z_]+\\d{2,}$/gi\n"
      "let greeting = \"h\xC3\xA9llo, \\\"world\\\"\\n\" + 'caf\xC3\xA9 \xE2\x82\xAC'\n"
      "let page = `<p>{{ user.name }}</p>{% if admin %}!{% end %}`\n"
      "let big = 1_000_000 + 3.14159 + .5 ** 2\n"
      "let xs = [1, 2, 3].map((x) -> x << 1 | 0x0F ?? -1)\n"
      "class Point { pub x = 0; pub y = 0; fn len() { return this.x ** 2 + this.y ** 2 } }\n"
      "match kind { \"a\" => println(1..10), _ => print(xs[0] === xs[1]) }\n"
      "try { throw new Error(\"bad\") } catch e { println(e) }\n\n";
  std::string out;
  out.reserve(target_bytes + 1024);
  for (int i = 0; out.size() < target_bytes; ++i) {
    // Vary the names so the text is not one block repeated verbatim.
    out += "let batch_";
    out += std::to_string(i);
    out += " = load(";
    out += std::to_string(i * 7);
    out += ")\n";
    out += kBlock;
  }
  return out;
}

void BM_TokenizeScript(benchmark::State& state) {
  const std::string script = make_script(5u << 20);
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto v = qx::tokenize(std::string_view(script));
    tokens = v.size();
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
  state.counters["MB"] = static_cast<double>(script.size()) / 1e6;
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(script.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TokenizeScript)->Unit(benchmark::kMillisecond);

// The lexer alone, without storing the tokens: on machines where first-touch
// page faults are slow, writing the 40-byte token records into fresh memory
// dominates BM_TokenizeScript.
void BM_NextTokenOnly(benchmark::State& state) {
  const std::string script = make_script(5u << 20);
  for (auto _ : state) {
    qx::Lexer lexer{std::string_view(script)};
    std::uint64_t sum = 0;
    while (auto t = lexer.next_token()) sum += t->length;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(script.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NextTokenOnly)->Unit(benchmark::kMillisecond);

// Long string and comment bodies: the scans that run ahead over many bytes.
void BM_TokenizeLongLiterals(benchmark::State& state) {
  std::string script;
  while (script.size() < (5u << 20)) {
    script += "let s = \"" + std::string(2000, 'x') + "\\\" caf\xC3\xA9\"\n";
    script += "/* " + std::string(2000, '-') + " */\n";
    script += "// " + std::string(2000, '=') + "\n";
  }
  for (auto _ : state) {
    auto v = qx::tokenize(std::string_view(script));
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(script.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TokenizeLongLiterals)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
