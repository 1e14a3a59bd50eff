// Timings of the array and object methods with trivial C++ callbacks
// standing in for script functions: what the methods themselves cost.
// Usage: arrays_perf [element count, default 1000000] [name filter]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "value/result.h"
#include "value/value.h"
#include "vm/methods_array.h"
#include "vm/methods_object.h"

using namespace qx;

namespace {

// Passed beside call to the array and object methods as their error hook; it hands the message
// back unchanged, so it adds no formatting cost.
std::string runtime_error(std::string m) { return m; }

// Every callback is FunctionRef 0..: sum of the first two arguments, the
// first minus the second, the first times two, the first is odd.
Result<Value> call(const Value& fn, std::span<const Value> a) {
  // The function reference's number picks the case. Cases 0 and 1 read a[0] and a[1], so they need
  // at least two arguments; the others need one.
  switch (fn.as_function_ref()) {
    case 0:
      return Value::integer(a[0].as_int() + a[1].as_int());
    case 1:
      return Value::integer(a[0].as_int() - a[1].as_int());
    case 2:
      return Value::integer(a[0].as_int() * 2);
    default:
      // Testing the low bit also works for negatives: -3 & 1 is 1, so -3 counts as odd.
      return Value::boolean(a[0].as_int() & 1);
  }
}

// Null means no filter. Otherwise it points into argv, which lives as long as the program.
const char* g_only = nullptr;  // run only the timings whose name holds this

// A case-sensitive substring test; an empty filter matches every name.
bool wanted(const char* what) { return !g_only || std::strstr(what, g_only); }

// Best of three runs of f(setup()), the setup not timed.
template <class Setup, class F>
void timed(const char* what, Setup&& setup, F&& f) {
  if (!wanted(what)) return;
  // Larger than any real timing, so the first round always replaces it.
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    auto input = setup();
    const auto t0 = std::chrono::steady_clock::now();
    f(input);
    // Read before input goes out of scope, so destroying the input is not timed. A result that f
    // discards is destroyed inside f and does count.
    const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  std::printf("%-44s %9.1f ms\n", what, best);
}

Value random_ints(size_t n) {
  // The fixed seed gives the same sequence on every call, so rounds and separate runs work on
  // equal data.
  std::mt19937_64 rng(42);
  std::vector<Value> items;
  items.reserve(n);
  // Values run from -1000000000 (remainder 0) to 999999999 (remainder 1999999999), so doubling one
  // or subtracting two stays far inside int64_t.
  for (size_t i = 0; i < n; ++i) items.push_back(Value::integer(static_cast<int64_t>(rng() % 2000000000) - 1000000000));
  return Value::array(std::move(items));
}

// args is taken by value so that the vector behind the span lives until the method returns.
Result<Value> run(const Value& a, ArrayMethod m, std::vector<Value> args) {
  return array_call_method(a, m, std::span<const Value>(args), call, runtime_error);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0, which times empty arrays.
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  if (argc > 2) g_only = argv[2];
  std::printf("%zu elements, best of 3\n", n);
  // These numbers must match the cases in call.
  const Value sum = Value::function_ref(0), minus = Value::function_ref(1), twice = Value::function_ref(2),
              odd = Value::function_ref(3);

  // Builds a new array each round, so a sort never starts from the output of an earlier one.
  auto fresh = [&] { return random_ints(n); };
  timed("sort (no comparator, display text order)", fresh,
        [&](const Value& a) { (void)run(a, ArrayMethod::Sort, {}); });
  timed(
      "sort (no comparator, Ints and one String)",
      [&] {
        Value a = random_ints(n);
        a.as_array().items.push_back(Value::string("x"));
        return a;
      },
      [&](const Value& a) { (void)run(a, ArrayMethod::Sort, {}); });
  timed(
      "sort (no comparator, Ints and one Float)",
      [&] {
        Value a = random_ints(n);
        a.as_array().items.push_back(Value::floating(0.5));
        return a;
      },
      [&](const Value& a) { (void)run(a, ArrayMethod::Sort, {}); });
  timed("sort (comparator a - b)", fresh, [&](const Value& a) { (void)run(a, ArrayMethod::Sort, {minus}); });
  const Value a = random_ints(n);
  // These timings share one set of values, generated once.
  auto same = [&] { return a; };
  timed("map (x * 2)", same, [&](const Value& a) { (void)run(a, ArrayMethod::Map, {twice}); });
  timed("filter (odd)", same, [&](const Value& a) { (void)run(a, ArrayMethod::Filter, {odd}); });
  timed("reduce (sum)", same, [&](const Value& a) { (void)run(a, ArrayMethod::Reduce, {sum, Value::integer(0)}); });
  timed("each", same, [&](const Value& a) { (void)run(a, ArrayMethod::Each, {odd}); });
  timed("unique", same, [&](const Value& a) { (void)run(a, ArrayMethod::Unique, {}); });
  timed("join", same, [&](const Value& a) { (void)run(a, ArrayMethod::Join, {}); });
  if (!wanted("object")) return 0;

  // Objects: from_entries inserts n keys, get looks each of them up once.
  std::vector<Value> pairs;
  pairs.reserve(n);
  std::vector<Value> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    keys.push_back(Value::string("key" + std::to_string(i)));
    // Each pair holds a key and its index, such as "key7" and 7; the key is also kept in keys for
    // the lookups.
    pairs.push_back(Value::array({keys.back(), Value::integer(static_cast<int64_t>(i))}));
  }
  const Value list = Value::array(std::move(pairs));
  const Value empty_object = Value::object_from_map({});
  const Value args[] = {list};
  // Built once outside the timings, so get and map below do not include the cost of inserting.
  const Value obj =
      *object_call_method(empty_object, ObjectMethod::FromEntries, std::span<const Value>(args), call, runtime_error);
  // timed needs a setup result to pass on; these timings take their data from captures and ignore
  // the 0.
  auto none = [] { return 0; };
  timed("object from_entries (insert)", none, [&](int) {
    (void)object_call_method(empty_object, ObjectMethod::FromEntries, std::span<const Value>(args), call,
                             runtime_error);
  });
  timed("object get (lookup)", none, [&](int) {
    int64_t total = 0;
    for (const Value& k : keys) {
      // Hides the outer args, which holds the list of pairs.
      const Value args[] = {k};
      total += object_call_method(obj, ObjectMethod::Get, std::span<const Value>(args), call, runtime_error)->as_int();
    }
    // Gives total a visible use, so the optimizer cannot drop the lookups as dead code. The sum is
    // n(n-1)/2, which is 36 for 9 keys and 45 for 10, so it never equals 42 and nothing is
    // printed.
    if (total == 42) std::puts("");
  });
  timed("object map (x * 2)", none, [&](int) {
    const Value args[] = {twice};
    (void)object_call_method(obj, ObjectMethod::Map, std::span<const Value>(args), call, runtime_error);
  });
  return 0;
}
