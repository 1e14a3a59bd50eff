#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytecode/verify.h"
#include "lexer/token.h"
#include "test_support.h"
#include "vm/vm.h"

namespace qx {
namespace {

using vmtest::compile;
using vmtest::run;

// Loops take an inline path for counted and snapshot iterators; every kind of
// loop variable (local, captured, global) must still end up where the plain
// store puts it.
TEST(LoopPaths, LoopVariablesLandWhereAStoreWouldPutThem) {
  struct Row {
    const char* what;
    const char* source;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"counted loop over a local",
       "fn sum(n) {\n  let s = 0\n  for i in n { s = s + i }\n  return s\n}\nprintln sum(5)\nprintln sum(0)\nprintln sum(1)\n",
       "10\n0\n0\n"},
      {"key and value of an array",
       "fn pairs(a) {\n  let out = \"\"\n  for k, v in a { out = out + k + \":\" + v + \" \" }\n  return out\n}\nprintln pairs([5, 6, 7])\nprintln pairs([])\n",
       "0:5 1:6 2:7 \n\n"},
      {"key and value of an object",
       "fn pairs(o) {\n  let out = \"\"\n  for k, v in o { out = out + k + \"=\" + v + \" \" }\n  return out\n}\nprintln pairs({b: 1, a: 2})\n",
       "b=1 a=2 \n"},
      {"characters of a string",
       "fn chars(s) {\n  let out = \"\"\n  for i, ch in s { out = out + i + ch }\n  return out\n}\nprintln chars(\"héllo\")\n",
       "0h1é2l3l4o\n"},
      {"a captured loop variable",
       "fn caps(n) {\n  let fs = []\n  for i in n { fs.push(() -> i) }\n  let out = \"\"\n  for f in fs { out = out + f() + \" \" }\n  return out\n}\nprintln caps(3)\n",
       "2 2 2 \n"},
      {"top-level loops store globals",
       "let t = 0\nfor i in 4 { t = t + i }\nprintln t\nprintln i\nfor v in [1.5, \"x\", null] { print v; print \" \" }\nprintln v\n",
       "6\n3\n1.5 x null null\n"},
      {"a counted loop with a step",
       "fn stepped(n, s) {\n  let out = \"\"\n  for i in n step s { out = out + i + \" \" }\n  return out\n}\nprintln stepped(4, 3)\nprintln stepped(1, 5)\n",
       "0 3 6 9 \n0 \n"},
      {"a loop variable that holds heap values",
       "fn texts(a) {\n  let out = []\n  for s in a { out.push(s + \"!\") }\n  return out.join(\",\")\n}\nprintln texts([\"a\", \"b\", [1, 2]])\n",
       "a!,b!,[1,2]!\n"},
      {"loop variables read after the loop",
       "fn after(n) {\n  for i in n { }\n  for k, v in [\"p\", \"q\"] { }\n  return \"\" + i + k + v\n}\nprintln after(3)\n",
       "21q\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(run(r.source), r.expected) << r.what;
}

TEST(LoopPaths, AnOverflowingStepEndsTheRunAtTheLoop) {
  const std::string out = run(
      "fn over() {\n  let last = 0\n  for i in 3 step 9223372036854775807 { last = i }\n  return last\n}\n"
      "println over()\n");
  EXPECT_NE(out.find("VM error (function over, instruction @5): for count step overflow"), std::string::npos) << out;
}

TEST(LoopPaths, CompiledCodeIsWellFormedAndBrokenCodeIsNot) {
  Rc<Chunk> program = compile("fn f(a, b) { return a + b }\nlet x = [1, 2]\nfor v in x { println f(v, 1) }\n");
  ASSERT_FALSE(program->code.empty());
  EXPECT_TRUE(code_is_well_formed(*program));
  ASSERT_EQ(program->functions.size(), 1u);
  EXPECT_TRUE(code_is_well_formed(*program->functions[0].chunk));

  struct Row {
    const char* what;
    void (*spoil)(Chunk&);
  };
  const std::vector<Row> rows = {
      {"no code", [](Chunk& c) { c.code.clear(); }},
      {"last instruction is not ReturnEmpty", [](Chunk& c) { c.code.back() = Instr::discard(0, 1); }},
      {"register past the file", [](Chunk& c) { c.code.front() = Instr::move(c.register_count, 0); }},
      {"unknown symbol", [](Chunk& c) { c.code.front() = Instr::load_var(0, 1000); }},
      {"missing constant", [](Chunk& c) { c.code.front() = Instr::load_const(0, 1000); }},
      {"jump past the end", [](Chunk& c) { c.code.front() = Instr::jump(static_cast<uint32_t>(c.code.size())); }},
      {"list past the lists", [](Chunk& c) { c.code.front() = Instr::call(ListRef{1000, 1}, 0, 0); }},
  };
  for (const Row& r : rows) {
    Rc<Chunk> c = program->deep_clone();
    r.spoil(*c);
    EXPECT_FALSE(code_is_well_formed(*c)) << r.what;
  }
}

// Code runs unchecked only after it passed the check; code that grew since
// it was checked is checked again, so its errors stay those of the checked loop.
TEST(LoopPaths, CodeChangedAfterARunIsCheckedAgain) {
  Vm vm;
  Rc<Chunk> c = Chunk::create();
  c->register_count = 1;
  c->constants.push_back(Value::integer(4));
  c->push(Instr::load_const(0, 0));
  c->push(Instr::print(0, true));
  c->push(Instr::return_empty());
  auto r = vm.call_function(*c, nullptr, std::nullopt, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(vm.output, "4\n");
  EXPECT_NE(c->code_check.word.load(), 0u);

  c->code.insert(c->code.begin() + 2, Instr::print(3, true));
  c->spans.push_back(c->spans.back());
  r = vm.call_function(*c, nullptr, std::nullopt, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(), "VM error @2: read register r3 out of bounds");
  EXPECT_EQ(vm.output, "4\n4\n");

  // A copy starts unchecked and is checked on its own first run.
  Rc<Chunk> copy = c->deep_clone();
  EXPECT_EQ(copy->code_check.word.load(), 0u);
}

// A function that calls itself from unchecked code skips the check of its
// own code, and only that: a malformed function it calls is still checked.
TEST(LoopPaths, RecursionFromUncheckedCodeStillChecksOtherCallees) {
  const char* source =
      "fn leaf(n) { return n * 2 }\n"
      "fn rec(n) {\n  if n == 0 { return leaf(21) }\n  return rec(n - 1)\n}\n"
      "println rec(5)\n";
  {
    Vm vm;
    EXPECT_EQ(run(vm, source), "42\n");
  }
  Rc<Chunk> program = compile(source);
  Chunk* leaf = nullptr;
  for (FunctionEntry& fe : program->functions)
    if (fe.name == "leaf") leaf = fe.chunk.get();
  ASSERT_NE(leaf, nullptr);
  // The leaf's first instruction now reads past its registers.
  const uint32_t past = leaf->register_count + 3;
  leaf->code.insert(leaf->code.begin(), Instr::print(past, true));
  leaf->spans.insert(leaf->spans.begin(), leaf->spans.front());
  ASSERT_FALSE(code_is_well_formed(*leaf));
  for (const FunctionEntry& fe : program->functions)
    if (fe.name == "rec") {
      EXPECT_TRUE(code_is_well_formed(*fe.chunk));
    }
  Vm vm;
  auto out = vm.run_top_level(program);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "read register r" + std::to_string(past) + " out of bounds");
  EXPECT_EQ(vm.call_depth(), 0u);
}

// The check's answer for a function is kept between its calls, for the code
// as it was checked: a function whose code its owner changes between two
// calls in one machine is checked again, whichever way it is called.
TEST(LoopPaths, AFunctionChangedBetweenCallsIsCheckedAgain) {
  struct Row {
    const char* what;
    const char* source;  // `go` calls the function named `name`
    const char* name;
  };
  const std::vector<Row> rows = {
      {"a call by name", "fn leaf(n) { return n * 2 }\nfn go() { return leaf(21) }\n", "leaf"},
      {"a method", "class K {\n  pub f(n) { return n * 2 }\n}\nlet o = K::new()\nfn go() { return o.f(21) }\n", "f"},
      {"a closure", "fn mk() {\n  let k = 2\n  return (n) -> n * k\n}\nlet g = mk()\nfn go() { return g(21) }\n", ""},
  };
  for (const Row& r : rows) {
    Rc<Chunk> program = compile(r.source);
    Vm vm;
    auto top = vm.run_top_level(program);
    ASSERT_TRUE(top.ok()) << r.what << ": " << top.error().fmt();
    auto first = vm.call_function_by_name("go", {});
    ASSERT_TRUE(first.ok()) << r.what << ": " << first.error().fmt();
    EXPECT_EQ(first->as_int(), 42) << r.what;
    Chunk* callee = nullptr;
    std::vector<Chunk*> todo = {program.get()};
    while (!todo.empty() && !callee) {
      Chunk* c = todo.back();
      todo.pop_back();
      for (FunctionEntry& fe : c->functions) {
        if (fe.name == r.name) callee = fe.chunk.get();
        todo.push_back(fe.chunk.get());
      }
    }
    ASSERT_NE(callee, nullptr) << r.what;
    // Its first instruction now reads past its registers.
    const uint32_t past = callee->register_count + 3;
    callee->code.insert(callee->code.begin(), Instr::print(past, true));
    callee->spans.insert(callee->spans.begin(), callee->spans.front());
    auto second = vm.call_function_by_name("go", {});
    ASSERT_FALSE(second.ok()) << r.what;
    EXPECT_EQ(second.error().message, "read register r" + std::to_string(past) + " out of bounds") << r.what;
    EXPECT_EQ(vm.call_depth(), 0u) << r.what;
  }
}

// Makes `c` and every function chunk in it fail the one-time check (an
// unreachable instruction past the end), so they run in the checked loop.
void force_checked(Chunk& c) {
  c.push(Instr::discard(c.register_count, 1));
  for (FunctionEntry& fe : c.functions) force_checked(*fe.chunk);
}

std::string run_checked(Vm& vm, const char* source) {
  Rc<Chunk> program = compile(source);
  force_checked(*program);
  EXPECT_FALSE(code_is_well_formed(*program));
  auto out = vm.run_top_level(program);
  return out.ok() ? *out : "ERROR: " + out.error().fmt();
}
std::string run_checked(const char* source) {
  Vm vm;
  return run_checked(vm, source);
}

// Loops over locals run in a loop of their own while their instructions stay
// on scalars; whatever it cannot do goes back to the main loop. Each program
// runs three ways: as usual, with a step budget and in the checked loop (which
// never leaves for the plain one); all three must print the same.
TEST(LoopPaths, LoopBodiesRunAlikeOnEveryPath) {
  struct Row {
    const char* what;
    const char* source;
    const char* expected;  // the whole output, or for an error a part of it
  };
  const std::vector<Row> rows = {
      {"Int operators, Float division and comparisons on locals",
       "fn f(n) {\n  let s = 0\n  let t = 0\n  for i in n {\n    let j = i - 3\n"
       "    s = s + j * 7 - j / 2 + j % 3 + (j & 5) + (j | 2) + (j ^ 6) + (j << 2) + (j >> 1)\n"
       "    if j < 0 { t = t + 1 }\n    if j <= 0 && j != -1 { t = t + 10 }\n"
       "    if j >= 1 || j == -3 { t = t + 100 }\n    if j === 2 { t = t + 1000 }\n  }\n"
       "  return \"\" + s + \" \" + t\n}\nprintln f(7)\n",
       "22 1433\n"},
      {"Int results wrap; the smallest Int by -1 and shifts past 63",
       "fn g() {\n  let m = 9223372036854775807\n  let w = 0\n  let x = 0\n  let y = 0\n  let z = 0\n"
       "  for i in 3 {\n    w = m + i\n    x = m * 3\n    y = (-m - 1) % (-1)\n    z = (1 << 65) + (-8 >> 66)\n  }\n"
       "  return \"\" + w + \" \" + x + \" \" + y + \" \" + z\n}\nprintln g()\n",
       "-9223372036854775807 9223372036854775805 0 0\n"},
      {"Floats mixed with Ints",
       "fn h(n) {\n  let x = 0.5\n  let c = 0\n  for i in n {\n    x = x * 1.5 + i\n    if x > 3.0 { c++ }\n  }\n"
       "  return \"\" + x + \" \" + c\n}\nprintln h(5)\n",
       "20.171875 3\n"},
      {"keys and values of arrays, scalars and heap values",
       "fn arr(a) {\n  let s = 0\n  let out = \"\"\n  for k, v in a {\n    s = s + k\n    out = out + v + \";\"\n  }\n"
       "  for k, v in [3, 4, 5] { s = s + k * v }\n  return \"\" + s + \" \" + out\n}\n"
       "println arr([1, 2.5, true, null, \"x\", [1]])\n",
       "29 1;2.5;true;null;x;[1];\n"},
      {"locals that change between text and numbers",
       "fn swap() {\n  let x = \"a\"\n  for i in 3 { x = i }\n  let y = 0\n  for i in 3 { y = \"s\" + i }\n"
       "  return \"\" + x + y\n}\nprintln swap()\n",
       "2s2\n"},
      {"while, not, increments and the deciding-operand operators",
       "fn wl() {\n  let i = 0\n  let c = 0\n  let a = null\n  let b = 0\n  while !(i >= 10) {\n    i++\n"
       "    c = c + 2\n    b = b + (a ?? i)\n    if i > 4 { a = i }\n    if a || false { c-- }\n  }\n"
       "  return \"\" + i + \" \" + c + \" \" + b\n}\nprintln wl()\n",
       "10 14 50\n"},
      {"nested counted loops",
       "fn nested(n) {\n  let s = 0\n  for i in n { for j in i { s = s + i * j } }\n  return s\n}\nprintln nested(6)\n",
       "85\n"},
      {"a loop the plain loop cannot finish, then one it can, and a break",
       "fn mix() {\n  let a = []\n  for i in 5 { a.push(i * i) }\n  let h = 0\n  for v in a { h = (h * 31 + v) % 1000 }\n"
       "  let k = 0\n  for i in 100 {\n    if i == 7 { break }\n    k = k + i\n  }\n  return \"\" + h + \" \" + k\n}\n"
       "println mix()\n",
       "930 21\n"},
      {"top-level loops over globals",
       "let t = 0\nfor i in 4 { t = t + i }\nprintln t\n", "6\n"},
      {"globals read and stored in a function's loop, across calls",
       "total = 0\nscale = 3\nfn acc(n) {\n  for i in n { total = total + i * scale }\n  return total\n}\n"
       "println acc(5)\nscale = 1.5\nprintln acc(3)\n",
       "30\n34.5\n"},
      {"a global that takes a String in a later turn, stored into another global",
       "g = 1\nfn ch(n) {\n  let s = 0\n  for i in n {\n    if i == 2 { g = \"x\" }\n    s = s + i\n    h = g\n  }\n"
       "  return \"\" + s + h + g\n}\nprintln ch(4)\nprintln h\n",
       "6xx\nx\n"},
      {"a global first read while undefined, then defined inside the loop",
       "fn und(n) {\n  let c = 0\n  for i in n {\n    let v = late_g\n    if i == 1 { late_g = 10 }\n"
       "    if i > 1 { c = c + v }\n  }\n  return c\n}\nprintln und(4)\nprintln late_g\n",
       "20\n10\n"},
      {"an error names the global a loop read",
       "w = 1\nfn gerr(n) {\n  let s = 0\n  for i in n {\n    if i == 2 { w = null }\n    s = s + w\n  }\n"
       "  return s\n}\nprintln gerr(4)\n",
       "VM error (function gerr, instruction @15): variable `w` is `null` and cannot be used as integer"},
      // The second call finds the name resolved when its loop starts.
      {"a reserved global stored in a later turn",
       "fn rs(n, k) {\n  let q = ffi\n  let s = 0\n  for i in n {\n    s = s + i\n    if i == k { ffi = s }\n  }\n"
       "  return s\n}\nprintln rs(4, 9)\nprintln rs(4, 2)\n",
       "constant `ffi` cannot be reassigned"},
      // Both errors come in a later turn of the loop, past its first back edge.
      {"an error names the variable a loop read",
       "fn u(n) {\n  let s = 0\n  let t = 1\n  for i in n {\n    if i == 2 { t = null }\n    s = s + t\n  }\n"
       "  return s\n}\nprintln u(3)\n",
       "VM error (function u, instruction @17): variable `t` is `null` and cannot be used as integer"},
      {"constant operands and assignments fused into the operators they feed",
       "fn fused(n) {\n  let s = 0\n  let c = 0\n  let b = false\n  for i in n {\n"
       "    s = (s + i * 3 + i % 7) % 1000000007\n    c = c + (i < 3) + 0\n    b = i >= 4\n"
       "    if i <= 2 { c = c + 10 }\n    if i > 5 { c = c + 100 }\n    if i == 1 { c = c + 1000 }\n"
       "    if i != 1 { c = c - 1 }\n    if i === 6 { c = c + 5 }\n    if i !== 6 { c = c + 2 }\n    s = s - 1\n  }\n"
       "  return \"\" + s + \" \" + c + \" \" + b\n}\nprintln fused(9)\n",
       "121 1346 true\n"},
      {"a local that becomes a Float in a later turn",
       "fn fl(n) {\n  let s = 0\n  for i in n {\n    s = s * 2 + i\n    if i == 3 { s = s / 2 }\n  }\n  return s\n}\n"
       "println fl(6)\n",
       "35\n"},
      {"a local that takes a String in a later turn, and one that holds a String on entry",
       "fn st(n) {\n  let s = 0\n  let v = 1\n  for i in n {\n    if i == 2 { v = \"x\" + i }\n    s = s + i\n  }\n"
       "  let w = \"a\"\n  for i in n {\n    s = s + i\n    if i == 1 { w = i }\n  }\n  return \"\" + s + v + w\n}\n"
       "println st(4)\n",
       "12x21\n"},
      // The errors below come in a later turn, inside a fused operation or
      // just before one: the position and the named variable are the main loop's.
      {"an increment that overflows",
       "fn ov(n) {\n  let m = 9223372036854775805\n  let c = 0\n  for i in n {\n    c = c + 1\n    m++\n  }\n"
       "  return m\n}\nprintln ov(5)\n",
       "VM error (function ov, instruction @13): increment or decrement causing integer overflow"},
      {"a division by zero",
       "fn dz(n) {\n  let s = 0\n  for i in n { s = s + 6 / (3 - i) }\n  return s\n}\nprintln dz(3)\nprintln dz(5)\n",
       "VM error (function dz, instruction @10): division by zero"},
      {"a null operand of an operator with a constant operand",
       "fn nl(n) {\n  let s = 0\n  let t = 1\n  for i in n {\n    if i == 2 { t = null }\n    s = s + t * 2\n  }\n"
       "  return s\n}\nprintln nl(4)\n",
       "VM error (function nl, instruction @18): variable `t` is `null` and cannot be used as integer"},
      {"a modulo whose divisor becomes zero",
       "fn mz(n) {\n  let s = 0\n  let z = 1\n  for i in n {\n    if i == 3 { z = 0 }\n    s = s + i % z\n  }\n"
       "  return s\n}\nprintln mz(5)\n",
       "VM error (function mz, instruction @18): modulo by zero"},
      {"a register two branches fill, with the operand of the branch taken",
       "fn two(n) {\n  let s = 0\n  let t = 1\n  let u = 2\n  for i in n {\n    if i == 3 { u = null }\n"
       "    s = s + (i % 2 == 0 ? t : u) * 2\n  }\n  return s\n}\nprintln two(6)\n",
       "VM error (function two, instruction @30): variable `u` is `null` and cannot be used as integer"},
      {"an operand loaded first in a later turn, in a branch the first turns skip",
       "fn late(n) {\n  let s = 0\n  let t = 1\n  for i in n {\n    if i == 1 { t = null }\n"
       "    if i == 2 { s = s + t * 2 }\n    s = s + i\n  }\n  return s\n}\nprintln late(4)\n",
       "VM error (function late, instruction @22): variable `t` is `null` and cannot be used as integer"},
      {"modulo by zero inside a loop",
       "fn e(n) {\n  let s = 0\n  for i in n { s = s + i % (3 - i) }\n  return s\n}\nprintln e(5)\n",
       "VM error (function e, instruction @10): modulo by zero"},
      // Calls of a method of a local instance, which the translation makes
      // itself while the method runs without a frame; each row has the
      // method's call leave that form in a later turn.
      {"a method of a local instance called every turn, its result used",
       "class C {\n  pub total: 0\n  pub calls: 0\n  pub add(v) {\n    this.total = this.total + v\n"
       "    this.calls = this.calls + 1\n  }\n  pub get() { return this.total }\n}\nfn run(n) {\n"
       "  let c = C::new()\n  let s = 0\n  for i in n {\n    c.add(i % 10)\n    s = s + c.get() * 2\n"
       "  }\n  return \"\" + c.calls + \" \" + c.total + \" \" + s\n}\nprintln run(50)\n",
       "50 225 10650\n"},
      {"a method that overwrites its own field with a number",
       "class C {\n  pub total: 0\n  pub add(v) {\n    this.total = this.total + v\n"
       "    if v == 3 { this.add = 0 }\n    return this.total\n  }\n}\nfn run(n) {\n  let c = C::new()\n"
       "  let s = 0\n  for i in n { s = s + c.add(i) }\n  return s\n}\nprintln run(6)\n",
       "VM error (function run, instruction @16): value `` cannot be used as an integer for this operation"},
      {"a method's field that becomes text, then a Float, through other methods",
       "class C {\n  pub total: 0\n  pub add(v) { this.total = this.total + v }\n"
       "  pub poison() { this.total = \"x\" }\n  pub heal() { this.total = 0.5 }\n}\nfn run(n) {\n"
       "  let c = C::new()\n  for i in n {\n    if i == 4 { c.poison() }\n    if i == 7 { c.heal() }\n"
       "    c.add(i)\n  }\n  return c.total\n}\nprintln run(10)\n",
       "24.5\n"},
      {"a division by zero inside the method",
       "class C {\n  pub n: 0\n  pub add(v) { this.n = this.n + 10 / v }\n}\nfn run(k) {\n"
       "  let c = C::new()\n  for i in k { c.add(3 - i) }\n  return c.n\n}\nprintln \"before\"\n"
       "println run(6)\n",
       "VM error (function add, instruction @7): division by zero"},
      {"the method call of a loop at the call depth limit",
       "class C {\n  pub n: 0\n  pub add(v) { this.n = this.n + v }\n}\nfn deep(d, c) {\n  if d == 0 {\n"
       "    for i in 3 { c.add(i) }\n    return c.n\n  }\n  return deep(d - 1, c)\n}\nlet c = C::new()\n"
       "println deep(2496, c)\nprintln deep(2497, c)\nprintln deep(2498, c)\n",
       "VM error (function deep, instruction @11): call depth exceeds the limit of 2500 nested calls (runaway recursion?)"},
      {"extra arguments, then missing ones",
       "class C {\n  pub n: 0\n  pub two(a, b) { this.n = this.n + a * b }\n}\nfn run(k) {\n"
       "  let c = C::new()\n  for i in k { c.two(i, 2, 3) }\n  println c.n\n  for i in k { c.two(i) }\n"
       "  return c.n\n}\nprintln run(5)\n",
       "VM error (function two, instruction @7): variable `b` is `` and cannot be used as integer; ensure it contains a integer value"},
      {"a field that holds no function, called",
       "class C {\n  pub n: 0\n  pub val: 5\n  pub add(v) { this.n = this.n + v }\n}\nfn run(k) {\n"
       "  let c = C::new()\n  for i in k {\n    c.add(i)\n    if i == 2 { c.val(i) }\n  }\n"
       "  return c.n\n}\nprintln run(5)\n",
       "10\n"},
      {"private and public methods called through `this` and from outside",
       "class C {\n  pub n: 0\n  step(v) { this.n = this.n * 3 + v }\n"
       "  pub inc(v) { this.n = this.n + v }\n  pub many(k) {\n    for i in k { this.step(i) }\n"
       "    for i in k { this.inc(i) }\n    return this.n\n  }\n}\nfn run(k) {\n  let c = C::new()\n"
       "  println c.many(k)\n  for i in k {\n    c.inc(1)\n    if i == 3 { c.step(i) }\n  }\n"
       "  return c.n\n}\nprintln run(5)\n",
       "VM error (function run, instruction @26): method `step` is a private method of class `C` and can only be accessed via `this.step` within the class"},
      {"the method replaced by a closure between two loops",
       "class C {\n  pub n: 0\n  pub add(v) { this.n = this.n + v }\n}\nfn run(k) {\n"
       "  let c = C::new()\n  let seen = 0\n  for i in k { c.add(i) }\n"
       "  c.add = fn(v) { return v * 100 }\n  for i in k { seen = seen + c.add(i) }\n"
       "  return \"\" + c.n + \" \" + seen\n}\nprintln run(4)\n",
       "6 600\n"},
      {"a method called with the values of an array, one of them text",
       "class C {\n  pub n: 0\n  pub add(v) { this.n = this.n + v }\n}\nfn run(a) {\n"
       "  let c = C::new()\n  for v in a { c.add(v) }\n  return c.n\n}\nprintln run([1, 2, 3.5, 4])\n"
       "println run([1, 2, \"x\", 4])\n",
       "10.5\n3x4\n"},
  };
  for (const Row& r : rows) {
    const std::string usual = run(r.source);
    Vm budgeted;
    budgeted.set_step_budget(uint64_t{1} << 40);
    const std::string main_loop = run(budgeted, r.source);
    const std::string checked = run_checked(r.source);

    if (usual.rfind("ERROR: ", 0) == 0) EXPECT_NE(usual.find(r.expected), std::string::npos) << r.what << "\n" << usual;
    else EXPECT_EQ(usual, r.expected) << r.what;
    EXPECT_EQ(main_loop, usual) << r.what;
    EXPECT_EQ(checked, usual) << r.what;
  }
}

// Every backward jump spends a step wherever it runs: the budget left after a
// run, and the instruction where a spent budget ends one, are the same on
// both loops, also for a body with a `continue` (a second backward jump) and
// a `break`, run from its translation.
TEST(LoopPaths, LoopsSpendTheSameStepsOnEveryPath) {
  struct Program {
    const char* source;
    uint64_t steps;  // backward jumps plus the entries of the program and of f
    const char* output;
    std::vector<uint64_t> exhausting;  // budgets too small for the run
  };
  const Program programs[] = {
      // 10 turns of the outer loop and 3 of the inner one each.
      {"fn f(n) {\n  let s = 0\n  for i in n {\n    let j = 0\n    while j < 3 { j = j + 1 }\n    s = s + j\n  }\n"
       "  return s\n}\nprintln f(10)\n",
       42, "30\n", {41, 25, 1, 0}},
      // The turns 0 to 7, the one of 5 by `continue`.
      {"fn f(n) {\n  let s = 0\n  for i in n {\n    if i == 5 { continue }\n    if i == 8 { break }\n"
       "    s = (s + i * 3 + i % 7) % 1000\n  }\n  return s\n}\nprintln f(10)\n",
       10, "85\n", {9, 6, 3, 2}},
  };
  for (const Program& prog : programs) {
    std::vector<uint64_t> budgets = {1000, prog.steps};
    budgets.insert(budgets.end(), prog.exhausting.begin(), prog.exhausting.end());
    for (const uint64_t budget : budgets) {
      const bool exhausted = budget < prog.steps;
      Vm plain;
      plain.set_step_budget(budget);
      const std::string usual = run(plain, prog.source);
      Vm checked_vm;
      checked_vm.set_step_budget(budget);
      const std::string checked = run_checked(checked_vm, prog.source);
      EXPECT_EQ(usual, checked) << budget;
      EXPECT_EQ(plain.step_budget(), checked_vm.step_budget()) << budget;
      if (exhausted) {
        EXPECT_NE(usual.find(Vm::kStepBudgetMessage), std::string::npos) << budget << ": " << usual;
      } else {
        EXPECT_EQ(usual, prog.output) << budget;
        EXPECT_EQ(plain.step_budget(), budget - prog.steps) << budget;
      }
    }
  }
}

// One machine runs the same program without a step budget, then with one:
// the loop bodies it prepared for the first kind of run serve the second.
TEST(LoopPaths, OneProgramRunsWithoutAndThenWithABudget) {
  Rc<Chunk> program = compile(
      "fn f(n) {\n  let s = 0\n  for i in n {\n    s = (s + i * 3 + i % 7) % 1000\n    if i < 2 { s = s + 1 }\n  }\n"
      "  return s\n}\nprintln f(20)\n");
  // 20 backward jumps and the entries of the program and of f.
  constexpr uint64_t kSteps = 22;
  Vm vm;
  for (int run_index = 0; run_index < 3; ++run_index) {
    if (run_index == 1) vm.set_step_budget(1000);
    vm.output.clear();
    auto out = vm.run_top_level(program);
    ASSERT_TRUE(out.ok()) << out.error().fmt();
    EXPECT_EQ(*out, "629\n") << run_index;
    if (run_index > 0) {
      EXPECT_EQ(vm.step_budget(), 1000 - kSteps * run_index) << run_index;
    }
  }
}

}  // namespace
}  // namespace qx
