// Array methods calling script callbacks once per element: what a callback
// sees and changes must not depend on how often it has been called before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "vm/methods_array.h"
#include "vm/vm.h"

namespace qx {
namespace {

struct Case {
  const char* name;
  const char* source;
  const char* expected;  // the whole output, or the start of an error's text
};

const Case kCases[] = {
    // A closure writes a cell it shares with the script on every call.
    {"comparator counts its calls", R"(let n = 0
let a = [3, 1, 2, 5, 4]
a.sort((p, q) -> { n = n + 1
  return p - q })
println n
println a)",
     "9\n[1,2,3,4,5]\n"},
    {"map reads the cell it changed the call before", R"(let k = 1
let r = [1, 2, 3].map(x -> { k = k * 2
  return x * k })
println r
println k)",
     "[2,8,24]\n8\n"},
    {"one closure value in two method calls", R"(let counter = 0
let c = x -> { counter += 1
  return counter * x }
println [5, 5, 5].map(c)
println [5, 5].map(c)
println counter)",
     "[5,10,15]\n[20,25]\n5\n"},
    {"captured parameter of the maker", R"(fn make_adder(k) { return x -> x + k }
let add3 = make_adder(3)
println [1, 2, 3].map(add3).filter(x -> x % 2 == 0).reduce((acc, x) -> acc + x, 0))",
     "10\n"},
    // Fewer arguments than parameters: the defaults and Empty fill the rest.
    {"defaults past the arguments", R"(println [1, 2].map((x, i, arr, extra = 5) -> x + i + extra + arr.len())
println [1, 2, 3].reduce((acc, x, i, arr, more = 100) -> acc + x + more, 0)
println [7].map((x, i, arr, none) -> none == null))",
     "[8,10]\n306\n[false]\n"},
    {"named function and nested sorts", R"(fn desc(p, q) { return q - p }
let a = [1, 3, 2]
a.sort(desc)
println a
let b = [[2, 1], [4, 3]]
b.sort((p, q) -> { p.sort((x, y) -> x - y)
  q.sort(desc)
  return p[0] - q[0] })
println b)",
     "[3,2,1]\n[[1,2],[4,3]]\n"},
    // The elements are a snapshot taken before the first call.
    {"callback changes the array it iterates", R"(let a = [1, 2, 3]
println a.map(x -> { a.push(x * 10)
  return x + 1 })
println a
println a.filter(x -> { a.pop()
  return x > 1 })
println a)",
     "[2,3,4]\n[1,2,3,10,20,30]\n[2,3,10,20,30]\n[]\n"},
    {"comparator pushes into the array it sorts", R"(let a = [4, 2, 9, 1]
a.sort((p, q) -> { a.push(p)
  return p - q })
println a)",
     "[1,2,4,9]\n"},
    {"push answers the array itself", R"(let a = [1]
let b = a.push(2)
b.push(3)
println a
println a.push(4).len())",
     "[1,2,3]\n4\n"},
    // Each call has its own cells and values, also when they outlive it.
    {"closures made by a callback keep their own cells", R"(let fs = [1, 2, 3].map(x -> { let y = x * 10
  return () -> y })
println fs.map(f -> f()))",
     "[10,20,30]\n"},
    {"callback returns containers it made", R"(println [1, 2].map(x -> { let o = {v: x, list: [x, x]}
  return o }))",
     "[{\"v\":1,\"list\":[1,1]},{\"v\":2,\"list\":[2,2]}]\n"},
    {"callbacks nested three deep", R"(println [3, 1, 2].map(x -> [x].map(y -> [y, x].filter(z -> z > 1))))",
     "[[[3,3]],[[]],[[2,2]]]\n"},
    {"throw in a callback", R"(let r = [1, 2, 3].map(x -> { if x == 2 { throw "bad " + x }
  return x })
println r)",
     "ERROR: test.qx:1:55: VM error (command @7): Uncaught exception: bad 2"},
    {"throw in a comparator", R"(let b = [4, 2, 9, 1]
println b.sort((p, q) -> { if p == 9 { throw "cmp " + q }
  return p - q }))",
     "ERROR: test.qx:2:53: VM error (command @10): Uncaught exception: cmp 1"},
    {"catch inside a callback", R"(println [1, 2, 3].map(x -> { try { if x == 2 { throw "e" }
  return x } catch e { return -1 } }))",
     "[1,-1,3]\n"},
    // The first call returns from inside a try: the second call's throw has no handler.
    {"return from a try, then throw", R"(println [1, 2].map(x -> { if x == 1 { try { return 0 } catch e { return 9 } }
  throw "out " + x }))",
     "ERROR: test.qx:2:16: VM error (command @6): Uncaught exception: out 2"},
    {"runtime error in a named callback", R"(fn bad(x) { return x - [1] }
println [1, 2].map(bad))",
     "ERROR: test.qx:1:24: VM error (function bad, instruction @3): value `[1]` cannot be used as an integer"},
    // Bodies that only compute from their parameters, shared variables and
    // constants: every kind of operand, each call on its own.
    {"operands of every kind, call by call", R"(println [3, 1.5, 2, 0.25, -7].sort((p, q) -> p - q)
println [1, "a", 2.5].map(x -> x + 1)
println [5, 4, 3].map((x, i) -> x * i - i / 2)
println [1, 2, 3, 4].filter(x -> x % 2 == 0)
println [7.5, 2].map(x -> x % 2)
println [1, 2].map(x -> x === 1.0)
println [1, 2].map(x -> x ?? 5)
println [4, 2].map(x -> (x << 62) + (x >> 1) - (x ^ 3))
println [true, 2].map(x -> x - 1))",
     "[-7,0.25,1.5,2,3]\n[2,\"a1\",3.5]\n[0,3.5,5]\n[2,4]\n[1.5,0]\n[false,false]\n[1,2]\n"
     "[-5,-9223372036854775808]\n[0,1]\n"},
    {"shared variable read anew by each method", R"(fn g() {
  let k = 1
  let f = x -> x + k
  println [1, 2].map(f)
  k = 10.5
  println [1, 2].map(f)
  k = "s"
  println [1, 2].map(f)
  k = [1]
  [1, 2].map(x -> k)[0].push(2)
  println k
  let a = [[1], [2]]
  a.map(x -> x)[1].push(3)
  println a
}
g())",
     "[2,3]\n[11.5,12.5]\n[\"1s\",\"2s\"]\n[1,2]\n[[1],[2,3]]\n"},
    {"zero divisor in a comparator", R"(let a = [3, 1, 2]
a.sort((p, q) -> (p - q) / (q - 2)))",
     "ERROR: test.qx:2:26: VM error (command @6): division by zero"},
    {"unassigned shared variable", R"(fn g() {
  let u
  return [1, 2].map(x -> x * 2 + u)
}
println g())",
     "ERROR: test.qx:3:34: VM error (command @4): variable `u` is `` and cannot be used as integer"},
    {"text in a comparator", R"(println [2, "b", 1].sort((p, q) -> p % q))",
     "ERROR: test.qx:1:40: VM error (command @2): variable `q` is `b` and cannot be used as integer"},
};

// Which limit stops a runaway recursion first depends on the native frame
// sizes of the build (a sanitizer build's are larger); either way the error
// names the call that went over it. The depth limit is reached at the call of
// the callback; the native stack runs out at whichever call finds it gone,
// the callback's (from `map`) or f's (from the arrow), which can differ from
// run to run with the stack's placement.
TEST(CallbackRecursion, StopsAtALimit) {
  const std::string out = vmtest::run(R"(fn f(x) { return [x].map(y -> f(y + 1)) }
println f(0))");
  const std::string at_map = "ERROR: test.qx:1:25: VM error (function f, instruction @5): ";
  const std::string at_arrow = "ERROR: test.qx:1:32: VM error (command @4): ";
  const std::string depth = "call depth exceeds the limit of 2500 nested calls (runaway recursion?)";
  const std::string stack = "native stack exhausted at call depth ";
  if (out.starts_with(at_map + depth)) return;
  const std::string& at = out.starts_with(at_arrow) ? at_arrow : at_map;
  ASSERT_EQ(out.substr(0, at.size()), at) << out;
  const std::string message = out.substr(at.size());
  EXPECT_TRUE(message.starts_with(stack)) << out;
  EXPECT_NE(message.find("(runaway recursion?)"), std::string::npos) << out;
}

// A call spends its step whether its body runs in a frame or without one,
// and the call that finds the budget spent fails at the same place.
TEST(CallbackSteps, EveryCallSpendsOne) {
  const char* source = "let a = [5, 3, 8, 1]\nlet b = a.map(x -> x * 2)\na.sort((p, q) -> p - q)\nprint a[0] + b[3]\n";
  // The program's entry, 4 map calls, 5 comparisons.
  constexpr uint64_t kSteps = 10;
  struct Case {
    uint64_t budget;
    const char* output;
  } cases[] = {
      {kSteps, "3"},
      {kSteps + 7, "3"},
      // A later call is placed where the call before it ended: at its Return.
      {kSteps - 1, "ERROR: test.qx:3:20: VM error (command @3): "},
      {3, "ERROR: test.qx:2:22: VM error (command @3): "},
      // The first call of a method is placed at the method call.
      {5, "ERROR: test.qx:3:7: VM error (command @16): "},
  };
  for (const Case& c : cases) {
    Vm vm;
    vm.set_step_budget(c.budget);
    const std::string out = vmtest::run(vm, source);
    const std::string expected = c.output;
    if (expected.starts_with("ERROR: ")) {
      EXPECT_EQ(out.substr(0, expected.size()), expected) << c.budget << ": " << out;
      EXPECT_NE(out.find(Vm::kStepBudgetMessage), std::string::npos) << c.budget << ": " << out;
    } else {
      EXPECT_EQ(out, expected) << c.budget;
      EXPECT_EQ(vm.step_budget(), c.budget - kSteps);
    }
  }
}

class CallbackCalls : public ::testing::TestWithParam<Case> {};

TEST_P(CallbackCalls, OutputAsExpected) {
  const Case& c = GetParam();
  const std::string out = vmtest::run(c.source);
  const std::string expected = c.expected;
  if (expected.starts_with("ERROR: ")) {
    EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
  } else {
    EXPECT_EQ(out, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CallbackCalls, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// The one-argument push, by name and by the interned number, and refused
// while the array is being read, leaving it as it was.
TEST(ArrayPush, ByNameAndRefusedWhileRead) {
  Vm vm;
  const Rc<Chunk> program = Chunk::create();
  Value a = Value::array({Value::integer(1)});
  const Value two[] = {Value::integer(2)};
  auto r = vm.call_method(program.get(), a, "push", two, false, 0);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_TRUE(r.value().is_array());
  EXPECT_EQ(r.value().identity(), a.identity());
  ASSERT_EQ(a.as_array().items.size(), 2u);
  EXPECT_EQ(a.as_array().items[1].as_int(), 2);

  ASSERT_TRUE(a.as_array().borrow.try_borrow());
  auto refused = vm.call_method(program.get(), a, "push", two, false, 0);
  a.as_array().borrow.release();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().fmt().find(kArrayBorrowedMessage), std::string::npos) << refused.error().fmt();
  EXPECT_EQ(a.as_array().items.size(), 2u);
  // Two arguments take the general path and push both.
  const Value pair[] = {Value::integer(3), Value::integer(4)};
  ASSERT_TRUE(vm.call_method(program.get(), a, "push", pair, false, 0).ok());
  EXPECT_EQ(a.as_array().items.size(), 4u);
}

// The same through a method read and called at once in script code, which
// pushes without the method dispatch: the pushed value, the array as the
// answer, and the refusal at the call while the array is being read.
TEST(ArrayPush, ReadAndCalledAtOnce) {
  Vm vm;
  const Rc<Chunk> chunk = vmtest::compile(
      "let a = [1]\n"
      "fn add(v) { return a.push(v) }\n"
      "fn add_each(n) {\n"
      "  for i in n { a.push(i) }\n"
      "  return a.len()\n"
      "}\n");
  ASSERT_TRUE(vm.run_top_level(chunk).ok());
  const std::optional<Value> a = vm.get_global("a");
  ASSERT_TRUE(a && a->is_array());
  const Value two[] = {Value::integer(2)};
  auto r = vm.call_function_by_name("add", two);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  ASSERT_TRUE(r.value().is_array());
  EXPECT_EQ(r.value().identity(), a->identity());
  ASSERT_EQ(a->as_array().items.size(), 2u);
  EXPECT_EQ(a->as_array().items[1].as_int(), 2);

  ASSERT_TRUE(a->as_array().borrow.try_borrow());
  const Value three[] = {Value::integer(3)};
  for (const char* fn : {"add", "add_each"}) {
    auto refused = vm.call_function_by_name(fn, three);
    ASSERT_FALSE(refused.ok()) << fn;
    const std::string text = refused.error().fmt();
    EXPECT_NE(text.find(kArrayBorrowedMessage), std::string::npos) << fn << ": " << text;
    EXPECT_NE(text.find(fn == std::string("add") ? "test.qx:2:" : "test.qx:4:"), std::string::npos) << text;
  }
  a->as_array().borrow.release();
  EXPECT_EQ(a->as_array().items.size(), 2u);
  auto counted = vm.call_function_by_name("add_each", three);
  ASSERT_TRUE(counted.ok()) << counted.error().fmt();
  EXPECT_EQ(counted.value().as_int(), 5);
}

}  // namespace
}  // namespace qx
