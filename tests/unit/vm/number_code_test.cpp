#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lexer/token.h"
#include "test_support.h"
#include "vm/number_code.h"
#include "vm/vm.h"

namespace qx {
namespace {

using vmtest::compile;

// The output of a run, errors included; with a step budget every call runs
// in a frame of the machine.
std::string run_with(std::string_view source, bool frames_only) {
  Vm vm;
  if (frames_only) vm.set_step_budget(uint64_t{1} << 40);
  return vmtest::run(vm, source);
}

// Calls that run without a frame give what the same calls in frames give:
// results, errors and their positions, output, depth limits.
TEST(NumberCode, CallsGiveWhatFramesGive) {
  const std::vector<const char*> sources = {
      "fn fib(n) {\n  if n < 2 { return n }\n  return fib(n - 1) + fib(n - 2)\n}\n"
      "println fib(18)\nprintln fib(7.5)\nprintln fib(-1)\nprintln fib(\"x\" == \"x\")\n",
      "fn w(n, acc) {\n  if n == 0 { return acc }\n  return w(n - 1, acc * 7 + n)\n}\nprintln w(60, 1)\n"
      "fn s(a, b) { return (a << b) + (a >> b) + (a % b) + a / b }\nprintln s(-9, 2)\nprintln s(9.5, 2)\n",
      "fn inv(n) {\n  if n == 0 { return 10 / n }\n  return inv(n - 1) + 1\n}\nprintln \"before\"\nprintln inv(30)\n",
      "fn f(n) {\n  if n > 3 { return n.size() }\n  return f(n + 1)\n}\nprintln f(0)\n",
      "fn down(n) { return down(n + 1) + 1 }\ndown(0)\n",
      "fn d(n) {\n  if n == 0 { return 0 }\n  return d(n - 1) + 1\n}\nprintln d(2499)\n",
      "fn d(n) {\n  if n == 0 { return 0 }\n  return d(n - 1) + 1\n}\nprintln d(2500)\n",
      "fn ev(n) {\n  if n == 0 { return true }\n  return od(n - 1)\n}\n"
      "fn od(n) {\n  if n == 0 { return false }\n  return ev(n - 1)\n}\nprintln ev(11)\nprintln od(11)\n",
      "fn b(x) { return x + 1 }\nfn u(x) { return b(x) * 2 }\nprintln u(1)\nb = fn(x) { return x - 1 }\n"
      "println u(1)\nb = 3\nprintln u(1)\n",
      "let k = 2\nfn m(x) { return x * k }\nprintln m(3)\nk = 0.5\nprintln m(3)\nk = \"z\"\nprintln m(3)\n",
      "fn p(x) {\n  let y = x * 3\n  println \"y \" + y\n  return y\n}\nlet t = 0\nfor i in 40 { t = t + p(i) }\nprintln t\n",
      "fn c(a, b) { return a + b }\nprintln c(\"a\", 1)\nprintln c(1, 2)\nprintln c(1)\nprintln c(1, 2, 3)\n",
      "fn l(x) {\n  let y = x\n  x = 5\n  let z\n  if y > 2 { z = y }\n  return \"\" + y + x + z\n}\nprintln l(3)\nprintln l(1)\n",
      "fn g(x) {\n  let y = x\n  x = 5\n  return y * 10 + x\n}\nprintln g(3)\n",
      "fn h(x) {\n  let y = x\n  return y + (y = 1) + y + (x = 2) * x\n}\nprintln h(3)\n",
      "class K {\n  pub n: 0\n  pub s: 0\n  pub f(v) {\n    this.n = this.n + v\n    this.s = this.s + v\n    return this.n\n  }\n}\n"
      "let k = K::new()\nprintln k.f(1)\nk.s = \"x\"\nprintln k.f(2)\nprintln k.n + \" \" + k.s\nk.n = 0.5\nprintln k.f(1)\n",
      "class K {\n  m: 1\n  pub g(v) {\n    this.m = this.m * v\n    this.m = this.m + 1\n    return this.m\n  }\n}\n"
      "let k = K::new()\nprintln k.g(3)\nprintln k.g(0.5)\nprintln k.g(\"z\")\n",
      "fn q(a, b) { return a && b || !a }\nprintln q(1, 0)\nprintln q(0, 0)\nprintln q(2, 3)\n",
      // Comparisons with the jump on them, Ints beyond 2^53 (they compare
      // as doubles), Floats, mixed operands and both jump senses.
      "fn c(a, b) {\n  if a < b { return 1 }\n  if a <= b { return 2 }\n  if a > b { return 3 }\n"
      "  if a >= b { return 4 }\n  return 5\n}\n"
      "fn e(a, b) {\n  if a == b { return 1 }\n  if a != b { return 2 }\n  return 3\n}\n"
      "fn s(a, b) {\n  if a === b { return 1 }\n  if a !== b { return 2 }\n  return 3\n}\n"
      "fn o(a, b) { return a < b || a > b * 2 }\n"
      "let big = 9007199254740993\nlet rows = [[1, 2], [2, 1], [2, 2], [big, big - 1], [big - 1, big], "
      "[-big, 1 - big], [9223372036854775807, 9223372036854775806], [-9223372036854775807 - 1, 0], "
      "[1.5, 2], [2, 1.5], [2.0, 2], [0.5, 0.25]]\n"
      "for r in rows {\n  println \"\" + c(r[0], r[1]) + e(r[0], r[1]) + s(r[0], r[1]) + o(r[0], r[1])\n}\n"
      "println c(\"a\", 1)\n",
      "fn b(x) { return x + 1 }\nfn u(x) {\n  if x > 5 { return b(x) }\n  return x\n}\nprintln u(1)\nprintln u(9)\n"
      "b = fn(x) { return x * 100 }\nprintln u(1)\nprintln u(9)\nb = \"no\"\nprintln u(1)\nprintln u(9)\n",
      // The globals called are checked before a run, at every depth.
      "fn c1(x) { return x + 1 }\nfn b1(x) { return c1(x) * 2 }\nfn a1(x) { return b1(x) + 1 }\nprintln a1(1)\n"
      "c1 = fn(x) { return x - 1 }\nprintln a1(1)\nc1 = fn(x) { return [x] }\nprintln a1(1)\n",
      "fn r(n) {\n  if n < 1 { return 0 }\n  return r(n - 1) + 1\n}\nprintln r(5)\nlet keep = r\n"
      "r = fn(n) { return 100 }\nprintln keep(5)\nr = keep\nprintln keep(5)\n",
  };
  for (const char* source : sources) {
    const std::string framed = run_with(source, true);
    EXPECT_EQ(run_with(source, false), framed) << source;
    EXPECT_FALSE(framed.empty()) << source;
  }
}

// Which bodies are tried without a frame: those with a way to their return
// that has a number case at every step.
TEST(NumberCode, TranslatesBodiesThatComputeWithNumbers) {
  struct Row {
    const char* source;
    bool usable;
  };
  const std::vector<Row> rows = {
      {"fn f(n) {\n  if n < 2 { return n }\n  return f(n - 1) + f(n - 2)\n}\n", true},
      {"fn f(x) { return x * x + 1 }\n", true},
      {"fn f(x) {\n  let y = x * 2\n  println y\n  return y\n}\n", false},
      {"fn f(x) {\n  if x > 0 { println x }\n  return x\n}\n", true},
      {"fn f(x) { println x }\n", false},
      {"fn f(x) { return [x] }\n", false},
      {"fn f(x) {\n  let g = () -> x\n  return g()\n}\n", false},
      {"fn f(x) {\n  for i in x { x = x + i }\n  return x\n}\n", false},
  };
  for (const Row& r : rows) {
    Rc<Chunk> program = compile(r.source);
    Vm vm;
    ASSERT_TRUE(vm.run_top_level(program).ok()) << r.source;
    ASSERT_FALSE(program->functions.empty()) << r.source;
    Rc<RcObject> slot;
    const NumberCode& code = number_code_for(vm, slot, program->functions[0]);
    EXPECT_EQ(code.usable, r.usable) << r.source;
    EXPECT_EQ(slot.get(), &code) << r.source;
  }
}

// Two functions calling each other: the callee's translation calls back
// into the caller's own, however deep the calls go.
TEST(NumberCode, FunctionsCallingEachOtherLinkBack) {
  Rc<Chunk> program = compile(
      "fn ev(n) {\n  if n == 0 { return true }\n  return od(n - 1)\n}\n"
      "fn od(n) {\n  if n == 0 { return false }\n  return ev(n - 1)\n}\n");
  Vm vm;
  ASSERT_TRUE(vm.run_top_level(program).ok());
  Rc<RcObject> slot;
  const NumberCode& ev = number_code_for(vm, slot, program->functions[0]);
  ASSERT_TRUE(ev.usable);
  ASSERT_EQ(ev.links.size(), 1u);
  const NumberCode* od = ev.links[0].held.get();
  ASSERT_NE(od, nullptr);
  ASSERT_EQ(od->links.size(), 1u);
  EXPECT_EQ(od->links[0].code, &ev);
  EXPECT_EQ(od->links[0].held.get(), nullptr);
}

// A translation is made again once its chunk's code is changed, whether the
// changed function is called directly or through another one's translation.
TEST(NumberCode, ChangedCodeIsTranslatedAgain) {
  for (const char* caller : {"leaf", "go"}) {
    Rc<Chunk> program = compile("fn leaf(n) { return n * 2 }\nfn go(n) { return leaf(n) + 1 }\n");
    Vm vm;
    ASSERT_TRUE(vm.run_top_level(program).ok());
    const std::vector<Value> args = {Value::integer(20)};
    const int64_t extra = std::string_view(caller) == "go" ? 1 : 0;
    auto first = vm.call_function_by_name(caller, args);
    ASSERT_TRUE(first.ok()) << first.error().fmt();
    EXPECT_EQ(first->as_int(), 40 + extra) << caller;
    // leaf(n) becomes n * 2 + n: a Binary on a new register before its Return.
    Chunk& leaf = *program->functions[0].chunk;
    ASSERT_EQ(leaf.code[3].op, Opcode::Return);
    const uint32_t product = leaf.code[3].a;
    const uint32_t r = leaf.register_count++;
    leaf.code.insert(leaf.code.begin() + 3,
                     Instr::binary(r, product, leaf.code[2].b, static_cast<uint8_t>(TokenKind::Plus)));
    leaf.spans.insert(leaf.spans.begin() + 3, leaf.spans[2]);
    leaf.code[4] = Instr::return_(r);
    auto second = vm.call_function_by_name(caller, args);
    ASSERT_TRUE(second.ok()) << second.error().fmt();
    EXPECT_EQ(second->as_int(), 60 + extra) << caller;
  }
}

}  // namespace
}  // namespace qx
