// Copy/destroy cost of values and object-key lookup.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "value/json.h"
#include "value/value.h"

namespace {

using qx::Value;

// Measures the basic costs of script values: copying and destroying them, building strings, object
// lookup and insertion, array indexing, and JSON in both directions. Inputs are prepared before
// each timed loop, so setup stays out of the figures. The copy benchmarks for single values share
// this loop, where c is destroyed at the end of each iteration and its destructor is therefore
// timed too.
void copy_destroy(benchmark::State& state, const Value& v) {
  for (auto _ : state) {
    Value c = v;
    benchmark::DoNotOptimize(c);
  }
}

void BM_CopyDestroyInt(benchmark::State& state) { copy_destroy(state, Value::integer(42)); }
void BM_CopyDestroyString(benchmark::State& state) { copy_destroy(state, Value::string("a text longer than sso")); }
void BM_CopyDestroyArray(benchmark::State& state) {
  copy_destroy(state, Value::array({Value::integer(1), Value::integer(2)}));
}

// A register file's worth of mixed values copied as a block.
void BM_CopyVector1000Mixed(benchmark::State& state) {
  std::vector<Value> src;
  for (int i = 0; i < 1000; ++i) {
    // Gives 250 values of each kind, interleaved so that neighbours differ in type: i = 4 to 7
    // yields 4, 2.5, "s6" and an empty array.
    switch (i % 4) {
      case 0: src.push_back(Value::integer(i)); break;
      case 1: src.push_back(Value::floating(i * 0.5)); break;
      case 2: src.push_back(Value::string(std::string("s").append(std::to_string(i)))); break;
      default: src.push_back(Value::array({})); break;
    }
  }
  for (auto _ : state) {
    // The timing covers the vector's allocation, 1000 element copies and their destruction.
    std::vector<Value> copy = src;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_MakeString(benchmark::State& state) {
  for (auto _ : state) {
    Value s = Value::string("hello");
    benchmark::DoNotOptimize(s);
  }
}

void BM_ObjectLookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  qx::ObjectMap m;
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    keys.push_back(std::string("field_").append(std::to_string(i)));
    m.insert(keys.back(), Value::integer(i));
  }
  size_t i = 0;
  for (auto _ : state) {
    // Every key looked up was inserted above, so only hits are measured, in insertion order.
    const Value* v = m.find(keys[i]);
    benchmark::DoNotOptimize(v);
    if (++i == keys.size()) i = 0;
  }
}

void BM_ObjectInsertFresh(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(std::string("field_").append(std::to_string(i)));
  for (auto _ : state) {
    // A new map per iteration makes growth from empty and the final teardown part of the cost; the
    // key texts already exist.
    qx::ObjectMap m;
    for (const auto& k : keys) m.insert(k, Value::integer(1));
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ArrayIndex(benchmark::State& state) {
  Value a = Value::array({});
  for (int i = 0; i < 1024; ++i) a.as_array().items.push_back(Value::integer(i));
  size_t i = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    // The mask wraps the index only because the array holds 1024 items, a power of two: i = 1024
    // reads item 0 again. Change the size and the mask together.
    const Value& e = a.as_array().items[i++ & 1023];
    sum += e.as_int();
  }
  // Using the sum after the loop keeps the compiler from dropping the reads.
  benchmark::DoNotOptimize(sum);
}

void BM_ToJson(benchmark::State& state) {
  Value v = qx::json_parse_value(R"({"name":"qx","list":[1,2.5,true,null,"x"],"nested":{"a":{"b":[1,2,3]}}})").value();
  for (auto _ : state) {
    std::string s = v.to_json();
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_JsonParse(benchmark::State& state) {
  // The same text that BM_ToJson writes out, so the two directions can be compared.
  const std::string text = R"({"name":"qx","list":[1,2.5,true,null,"x"],"nested":{"a":{"b":[1,2,3]}}})";
  for (auto _ : state) {
    auto v = qx::json_parse_value(text);
    benchmark::DoNotOptimize(v.ok());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_CopyDestroyInt);
BENCHMARK(BM_CopyDestroyString);
BENCHMARK(BM_CopyDestroyArray);
BENCHMARK(BM_CopyVector1000Mixed);
BENCHMARK(BM_MakeString);
BENCHMARK(BM_ObjectLookup)->Arg(4)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_ObjectInsertFresh)->Arg(4)->Arg(64);
BENCHMARK(BM_ArrayIndex);
BENCHMARK(BM_ToJson);
BENCHMARK(BM_JsonParse);

int main(int argc, char** argv) {
  // Printing the size needs a hand-written main in place of BENCHMARK_MAIN. Initialize removes the
  // flags it knows from argv, and whatever remains is reported and ends the run with 1.
  std::printf("sizeof(qx::Value) = %zu\n", sizeof(qx::Value));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
