// QxValueBinary encode+decode of a 1 KiB mixed value against our JSON writer
// and reader on the same value.
#include <benchmark/benchmark.h>

#include "extensions/value_binary/value_binary.h"
#include "value/json.h"
#include "value/value.h"

namespace {

using qx::Value;

// About 1 KiB either way: records of ints, floats, short texts and flags.
Value mixed_value() {
  std::vector<Value> rows;
  for (int i = 0; i < 12; ++i) {
    qx::ObjectMap m;
    m.insert("id", Value::integer(1000 + i));
    m.insert("score", Value::floating(i * 1.25));
    m.insert("name", Value::string("row-" + std::to_string(i)));
    m.insert("ok", Value::boolean(i % 2 == 0));
    m.insert("tags", Value::array({Value::string("a"), Value::integer(i)}));
    rows.push_back(Value::object_from_map(std::move(m)));
  }
  return Value::array(std::move(rows));
}

void BM_ValueBinaryRoundTrip1KiB(benchmark::State& state) {
  const Value v = mixed_value();
  const qx::ValueBinaryLimits limits = qx::extension_value_limits(16777216);
  // What a guest answers: the marker, then the same bytes.
  std::vector<uint8_t> envelope{0};
  auto once = qx::encode_value_binary(v, limits);
  envelope.insert(envelope.end(), once->begin(), once->end());
  size_t bytes = 0;
  for (auto _ : state) {
    auto enc = qx::encode_value_binary(v, limits);
    auto dec = qx::decode_call_result(envelope, limits);
    bytes = enc->size();
    benchmark::DoNotOptimize(enc);
    benchmark::DoNotOptimize(dec);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ValueBinaryRoundTrip1KiB);

void BM_JsonRoundTrip1KiB(benchmark::State& state) {
  const Value v = mixed_value();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = v.to_json();
    auto back = qx::json_parse_value(text);
    bytes = text.size();
    benchmark::DoNotOptimize(back);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_JsonRoundTrip1KiB);

}  // namespace

BENCHMARK_MAIN();
