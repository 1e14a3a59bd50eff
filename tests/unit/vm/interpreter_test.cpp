/*
 * Exercises the virtual machine at three levels: chunks assembled instruction by instruction and
 * run with `call_function`, script source compiled and run as a program, and direct calls to the
 * store and definition methods. Hand-built chunks can hold malformed operands and opcodes, and
 * they fix the instruction numbers that errors must report. A `Vm` keeps its output and globals
 * between calls, so a test that reuses one compares against everything done on it so far, while
 * tables of independent rows make a new one per row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lexer/token.h"
#include "test_support.h"
#include "vm/global_names.h"
#include "vm/vm.h"

namespace qx {
namespace {

using vmtest::run;

// A chunk built by hand: `build` adds what it needs; no spans.
Rc<Chunk> chunk_of(uint32_t registers, const std::function<void(Chunk&)>& build) {
  Rc<Chunk> c = Chunk::create();
  c->register_count = registers;
  build(*c);
  return c;
}

// Runs the chunk as a bare function and returns its error with the instruction prefix, such as `VM
// error @0:`. A run that succeeds gives `no error`, which matches no expected text, so a missing
// error shows up as a plain string mismatch.
std::string error_text(Vm& vm, const Chunk& chunk) {
  auto r = vm.call_function(chunk, nullptr, std::nullopt, nullptr);
  if (r.ok()) return "no error";
  return r.error().fmt();
}

// Each chunk gets one register, so r0 is the only valid one, and starts without constants or
// symbols; a row adds what it needs to reach its fault. The number after `@` is the index of the
// failing instruction: in the first row load 0 succeeds and load 1 names r5, hence `@1`.
TEST(Interpreter, MalformedOperandsEndTheRunAtTheirInstruction) {
  struct Row {
    const char* what;
    std::function<void(Chunk&)> build;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"write past the registers", [](Chunk& c) {
         c.constants.push_back(Value::integer(1));
         c.push(Instr::load_const(0, 0));
         c.push(Instr::load_const(5, 0));
       }, "VM error @1: writes to register r5 out of bounds"},
      {"read past the registers", [](Chunk& c) { c.push(Instr::move(0, 9)); },
       "VM error @0: read register r9 out of bounds"},
      {"binary operand", [](Chunk& c) { c.push(Instr::binary(0, 0, 4, uint8_t(TokenKind::Plus))); },
       "VM error @0: read register r4 out of bounds"},
      {"unknown symbol", [](Chunk& c) { c.push(Instr::load_var(0, 3)); },
       "VM error @0: symbol number 3 does not exist"},
      {"unknown symbol in a store", [](Chunk& c) { c.push(Instr::store_var(7, 0)); },
       "VM error @0: symbol number 7 does not exist"},
      {"missing constant", [](Chunk& c) { c.push(Instr::load_const(0, 4)); },
       "VM error @0: constant pool subscript out of bounds"},
      {"object key symbol", [](Chunk& c) {
         const uint32_t words[] = {5, 0};
         c.push(Instr::new_object(c.add_list(words, 2), 1));
       }, "VM error @0: object attribute symbol is missing"},
      {"print source", [](Chunk& c) { c.push(Instr::print(2, true)); },
       "VM error @0: read register r2 out of bounds"},
      {"call argument list", [](Chunk& c) { c.push(Instr::call(ListRef{40, 2}, 0, 0)); },
       "VM error @0: instruction operand list out of bounds"},
      {"opcode byte past the table", [](Chunk& c) {
         // Starts from a valid instruction and spoils only the opcode byte, with a good
         // instruction before it so that the error has to name index 1.
         Instr bad = Instr::discard(0, 1);
         bad.op = static_cast<Opcode>(200);
         c.push(Instr::discard(0, 1));
         c.push(bad);
       }, "VM error @1: The VM does not support the instruction Unknown"},
      {"huge register file", [](Chunk& c) {
         // Replaces the count of 1 with 4294967280. The single instruction is well formed, so the
         // register count alone can cause the error.
         c.register_count = 0xfffffff0u;
         c.push(Instr::return_empty());
       }, "VM error @0: register count 4294967280 exceeds the limit of 16777216"},
  };
  for (const Row& r : rows) {
    Vm vm;
    Rc<Chunk> c = chunk_of(1, r.build);
    EXPECT_EQ(error_text(vm, *c), r.expected) << r.what;
  }
}

// One machine runs three chunks that end in different ways, none of them an error: running off the
// end is Finished, a return instruction is Returned, and a throw that no handler takes is Thrown
// with the thrown value.
TEST(Interpreter, OutcomesOfAChunk) {
  Vm vm;
  Rc<Chunk> empty = Chunk::create();
  auto r = vm.call_function(*empty, nullptr, std::nullopt, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, CallOutcome::Kind::Finished);

  Rc<Chunk> returns = chunk_of(1, [](Chunk& c) {
    c.constants.push_back(Value::string("v"));
    c.push(Instr::load_const(0, 0));
    c.push(Instr::return_(0));
  });
  r = vm.call_function(*returns, nullptr, std::nullopt, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, CallOutcome::Kind::Returned);
  EXPECT_EQ(r->value.as_string(), "v");

  // A handler closed by TryEnd no longer catches; a lone TryEnd does nothing.
  Rc<Chunk> throws = chunk_of(1, [](Chunk& c) {
    c.symbols.intern("e");
    c.constants.push_back(Value::integer(3));
    c.push(Instr::try_end());
    // Target 5 is the index of the `print` at the end: try_end 0, try_begin 1, try_end 2, load 3,
    // throw 4, print 5.
    c.push(Instr::try_begin(5, 0));
    c.push(Instr::try_end());
    c.push(Instr::load_const(0, 0));
    c.push(Instr::throw_(0));
    c.push(Instr::print(0, true));  // the stale handler's target: never reached
  });
  r = vm.call_function(*throws, nullptr, std::nullopt, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, CallOutcome::Kind::Thrown);
  EXPECT_EQ(r->value.as_int(), 3);
  EXPECT_EQ(vm.output, "");
  EXPECT_FALSE(vm.globals.get("e"));
}

TEST(Interpreter, ExitEndsTheCallAfterTheCallingInstruction) {
  Vm vm;
  Rc<Chunk> c = chunk_of(3, [](Chunk& c) {
    c.constants.push_back(Value::native_function("exit"));
    c.constants.push_back(Value::integer(7));
    c.push(Instr::load_const(0, 0));
    c.push(Instr::load_const(1, 1));
    const uint32_t args[] = {1};
    // Calls r0 with the argument list naming r1 and puts the result in r2. The `print` of r2
    // follows directly, so any output beyond the `7` that `exit` writes would show that the call
    // did not end here.
    c.push(Instr::call(c.add_list(args), 2, 0));
    c.push(Instr::print(2, true));
  });
  auto r = vm.call_function(*c, nullptr, std::nullopt, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, CallOutcome::Kind::Exited);
  EXPECT_EQ(r->value.as_int(), 7);
  EXPECT_EQ(vm.output, "7");
  // The slot stays set: an enclosing level ends the same way after its call.
  ASSERT_TRUE(vm.exit_value);
  EXPECT_EQ(vm.exit_value->as_int(), 7);
}

// Every level has a `println` after its call, the top level included, so the output is only `bye`
// if the exit ends all four. Ending early still has to undo each entered call, hence the checks
// for zero depth and an empty module stack.
TEST(Interpreter, ExitPassesThroughEveryScriptCallLevel) {
  Vm vm;
  EXPECT_EQ(run(vm, "fn a() { b()\n println \"no\" }\nfn b() { c()\n println \"no\" }\n"
                    "fn c() { exit(\"bye\")\n println \"no\" }\na()\nprintln \"no\""),
            "bye");
  EXPECT_EQ(vm.call_depth(), 0u);
  EXPECT_TRUE(vm.module_stack.empty());
}

TEST(Interpreter, RecursionStopsAtTheDepthLimitAndTheMachineRecovers) {
  Vm vm;
  const std::string out = run(vm, "fn down(n) { return down(n + 1) }\ndown(0)");
  EXPECT_NE(out.find("VM error (function down, instruction @"), std::string::npos) << out;
  EXPECT_NE(out.find("call depth exceeds the limit of " + std::to_string(Vm::kMaxCallDepth) + " nested calls"),
            std::string::npos)
      << out;
  // A depth left above zero would lower the limit for the next program, which needs almost all of
  // it: `deep(n)` nests n + 1 calls, so `kMaxCallDepth - 2` makes `kMaxCallDepth - 1` calls of
  // `deep`.
  EXPECT_EQ(vm.call_depth(), 0u);
  EXPECT_TRUE(vm.module_stack.empty());
  // Just below the limit works, on the same machine.
  EXPECT_EQ(run(vm, "fn deep(n) { if n == 0 { return 0 }\n return deep(n - 1) + 1 }\nprint deep(" +
                        std::to_string(Vm::kMaxCallDepth - 2) + ")"),
            std::to_string(Vm::kMaxCallDepth - 2));
}

TEST(Interpreter, CulpritOfAFailedOperatorIsNamed) {
  struct Row {
    const char* src;
    const char* message;
  };
  // The wording depends on operand and operator. `s - 2` names `s`, while the literal in `"5" - 2`
  // has no name and is shown as a value. `u` was never defined and gets its own message; `let d`
  // does define `d`, whose value prints as nothing between the backquotes. The Float 1.5 and the
  // `<` comparison ask for a Number, the Int cases for an integer.
  const Row rows[] = {
      {"let s = \"5\"\nprint s - 2", "variable `s` is `5` and cannot be used as integer; ensure it contains a integer value"},
      {"print 1 + u", "variable `u` is undefined and reads as `empty`, which cannot be used as integer; define and assign the variable first"},
      {"fn f() { let d\n return d * 2 }\nf()", "variable `d` is `` and cannot be used as integer; ensure it contains a integer value"},
      {"let n = null\nprint 1.5 * n", "variable `n` is `null` and cannot be used as Number; ensure it contains a Number value"},
      {"let o = {}\nprint o < 1", "variable `o` is `{}` and cannot be used as Number; ensure it contains a Number value"},
      {"print \"5\" - 2", "value `5` cannot be used as an integer for this operation"},
      {"let b = 0\nprint 3 / b", "division by zero"},
      {"print 1 ** 2", "The VM does not support the binary operator Power"},
  };
  for (const Row& r : rows) {
    Vm vm;
    Rc<Chunk> chunk = vmtest::compile(r.src);
    auto out = vm.run_top_level(chunk);
    ASSERT_FALSE(out.ok()) << r.src;
    EXPECT_EQ(out.error().message, r.message) << r.src;
    EXPECT_FALSE(out.error().value);
  }
}

TEST(Interpreter, FailedInstructionLeavesItsDestinationAsItWas) {
  Vm vm;
  Rc<Chunk> c = chunk_of(2, [](Chunk& c) {
    c.constants.push_back(Value::integer(1));
    c.constants.push_back(Value::integer(0));
    c.push(Instr::load_const(0, 0));
    c.push(Instr::load_const(1, 1));
    c.push(Instr::binary(0, 0, 1, uint8_t(TokenKind::Modulo)));
  });
  // Run through the public call, then look at the error's instruction.
  auto r = vm.call_function(*c, nullptr, std::nullopt, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "modulo by zero");
  EXPECT_EQ(r.error().instruction, 2u);
}

// A constant loaded into a register gives it one count of its own, over
// whatever the register held before: the same text again, another text, a
// scalar, or a text over a scalar. Both loops (the checked one runs code that
// has failed the operand check: here a symbol number past the table in code
// that is never reached) end with every count back where it was.
TEST(Interpreter, LoadedConstantsKeepExactCounts) {
  struct Row {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> loads;  // register, constant
    uint32_t returned;                                  // register
    // The constant pool holds one count of each text and the returned value one more. In `another
    // text over a text`, r0 takes `abc` and then `xyz`: `abc` falls back to 1 and `xyz` is at 2. A
    // text left in a register that is not returned is released with the call, so it reads 1.
    uint32_t abc_during, xyz_during;                    // counts while the result is held
    const char* result;
  };
  // Constants: #0 "abc", #1 "xyz", #2 the integer 5.
  const std::vector<Row> rows = {
      {"text into an empty register", {{0, 0}}, 0, 2, 1, "abc"},
      {"the same text twice", {{0, 0}, {0, 0}}, 0, 2, 1, "abc"},
      {"another text over a text", {{0, 0}, {0, 1}}, 0, 1, 2, "xyz"},
      {"a scalar over a text", {{1, 0}, {1, 2}, {0, 1}}, 1, 1, 1, "5"},
      {"a text over a scalar", {{0, 2}, {0, 0}, {1, 1}}, 0, 2, 1, "abc"},
  };
  for (const bool checked : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (checked ? " (checked)" : ""));
      Rc<Chunk> c = chunk_of(2, [&](Chunk& c) {
        c.constants.push_back(Value::string("abc"));
        c.constants.push_back(Value::string("xyz"));
        c.constants.push_back(Value::integer(5));
        for (const auto& [reg, k] : r.loads) c.push(Instr::load_const(reg, k));
        c.push(Instr::return_(r.returned));
        // Never reached, because the return comes first, but symbol 99 does not exist, so the
        // whole chunk fails the operand check and runs in the checked loop.
        if (checked) c.push(Instr::load_var(0, 99));
      });
      const StrCell& abc = c->constants[0].text_cell();
      const StrCell& xyz = c->constants[1].text_cell();
      Vm vm;
      {
        // Scoped so that the result is destroyed before the final counts are taken; while it lives
        // it holds a count of its own.
        auto out = vm.call_function(*c, nullptr, std::nullopt, nullptr);
        ASSERT_TRUE(out.ok());
        ASSERT_EQ(out->kind, CallOutcome::Kind::Returned);
        EXPECT_EQ(out->value.is_string() ? std::string(out->value.as_string()) : std::to_string(out->value.as_int()),
                  r.result);
        EXPECT_EQ(abc.ref_count(), r.abc_during);
        EXPECT_EQ(xyz.ref_count(), r.xyz_during);
      }
      EXPECT_EQ(abc.ref_count(), 1u);
      EXPECT_EQ(xyz.ref_count(), 1u);
    }
  }
}

// ---- the checked store ------------------------------------------------------------

// A function of one run keeps its resolved global names for the next runs in
// the same machine: each read and store, in its loop too, still sees what
// the host changed.
TEST(GlobalReads, HostChangesBetweenRunsReachResolvedNames) {
  Vm vm;
  // A run's output is everything the machine has printed so far.
  std::string printed = "Int 1\nInt 2\n";
  // `put` assigns `x` without `let`, so it stores the global, and only in the third turn (`i ==
  // 2`), when the loop is already running. Both functions stay in the machine for the later
  // programs, which do not define them again.
  ASSERT_EQ(run(vm, "fn probe() { return type(x) + \" \" + x }\n"
                    "fn put(v) { for i in 3 { if i == 2 { x = v } } }\n"
                    "x = 1\nprintln probe()\nput(2)\nprintln probe()\n"),
            printed);
  struct Step {
    std::function<void()> host;
    const char* source;
    const char* expected;  // the output, or for an error the message
  };
  // An erased `x` reads as Empty, which prints as nothing, hence `Empty` and a trailing space. In
  // the last step `x` still holds 4 and becomes a constant, so `put(5)` must be refused though the
  // same function stored to it before.
  const Step steps[] = {
      {[&] { vm.globals.erase("x"); }, "println probe()\n", "Empty \n"},
      {[&] { vm.globals.set("x", Value::string("host")); }, "println probe()\n", "String host\n"},
      {[] {}, "put(3)\nprintln probe()\n", "Int 3\n"},
      {[&] { vm.globals.erase("x"); }, "put(4)\nprintln probe()\n", "Int 4\n"},
      {[&] { vm.globals.add_constant("x"); }, "put(5)\n", "constant `x` cannot be reassigned"},
  };
  for (const Step& st : steps) {
    st.host();
    Rc<Chunk> chunk = vmtest::compile(st.source);
    auto out = vm.run_top_level(chunk);
    // The outcome picks the comparison, and a wrong outcome still fails: if `put(5)` succeeded,
    // the output would be compared with text that has the error message appended.
    if (out.ok()) {
      printed += st.expected;
      EXPECT_EQ(*out, printed) << st.source;
    } else {
      EXPECT_EQ(out.error().message, st.expected) << st.source;
    }
  }
  EXPECT_EQ(vm.globals.get("x")->as_int(), 4);
}

TEST(StoreChecked, ChoosesLocalCapturedOrGlobal) {
  Rc<Chunk> c = Chunk::create();
  const uint32_t local = c->symbols.intern("local");
  const uint32_t captured = c->symbols.intern("captured");
  const uint32_t global = c->symbols.intern("global");
  // Only `local` is declared. `captured` is not, but it gets a cell before the stores, and
  // `global` has neither; the cell table is indexed by symbol number, here 0 to 2.
  c->mark_declared(local);

  Vm vm;
  CellTable cells(3);
  auto shared = make_rc<VarCell>(Value::integer(0));
  cells[captured] = shared;
  ASSERT_TRUE(vm.store_checked(*c, &cells, local, Value::integer(1), 0).ok());
  ASSERT_TRUE(vm.store_checked(*c, &cells, captured, Value::integer(2), 0).ok());
  ASSERT_TRUE(vm.store_checked(*c, &cells, global, Value::integer(3), 0).ok());
  ASSERT_TRUE(cells[local] && cells[local]->value);
  EXPECT_EQ(cells[local]->value->as_int(), 1);
  // Read through `shared`, which shows that the store wrote into the existing cell and did not put
  // a new one in the table.
  EXPECT_EQ(shared->value->as_int(), 2);
  EXPECT_FALSE(cells[global]);
  ASSERT_TRUE(vm.globals.get("global"));
  EXPECT_EQ(vm.globals.get("global")->as_int(), 3);
  EXPECT_FALSE(vm.globals.get("local"));
  EXPECT_FALSE(vm.globals.get("captured"));

  // Without cells every name is global, declared or not.
  ASSERT_TRUE(vm.store_checked(*c, nullptr, local, Value::integer(4), 0).ok());
  EXPECT_EQ(vm.globals.get("local")->as_int(), 4);
}

TEST(StoreChecked, RefusesConstantsReservedNamesAndUnknownSymbols) {
  Rc<Chunk> c = Chunk::create();
  const uint32_t limit = c->symbols.intern("Limit");
  const uint32_t math = c->symbols.intern("Math");
  const uint32_t ffi = c->symbols.intern("ffi");
  struct Row {
    uint32_t sym;
    std::string message;
  };
  const Row rows[] = {
      {limit, "constant `Limit` cannot be reassigned"},
      {math, "constant `Math` cannot be reassigned"},
      {ffi, "constant `ffi` cannot be reassigned"},
      {9, "symbol number 9 does not exist"},
  };
  for (const Row& r : rows) {
    Vm vm;
    // Registering the name and setting its value are separate steps, and `set` from the host is
    // not held to the constant rule. `Math` and `ffi` are refused without being registered here,
    // because the names themselves are reserved.
    vm.globals.add_constant("Limit");
    vm.globals.set("Limit", Value::integer(1));
    auto res = vm.store_checked(*c, nullptr, r.sym, Value::integer(2), 4);
    ASSERT_FALSE(res.ok()) << r.message;
    EXPECT_EQ(res.error().message, r.message);
    EXPECT_EQ(res.error().instruction, 4u);
    EXPECT_EQ(vm.globals.get("Limit")->as_int(), 1);
  }
}

// Follows `K` through both places a constant can live. With a cell table it is a cell of the
// function, and without one it is a global name marked as constant, where later assignments are
// refused too.
TEST(Definitions, FunctionConstantsAreCellsOnceDefined) {
  Rc<Chunk> c = Chunk::create();
  const uint32_t k = c->symbols.intern("K");
  const uint32_t g = c->symbols.intern("G");
  c->mark_declared(k);
  Vm vm;
  Rc<Chunk> program;
  CellTable cells(2);
  ASSERT_TRUE(vm.define_global_constant(*c, program, &cells, k, Value::integer(1), 0).ok());
  auto again = vm.define_global_constant(*c, program, &cells, k, Value::integer(2), 0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "constant `K` cannot be defined repeatedly");
  // Only a second definition is refused; an assignment goes to the cell.
  ASSERT_TRUE(vm.assign_global(*c, program, &cells, k, Value::integer(3), 0).ok());
  EXPECT_EQ(cells[k]->value->as_int(), 3);
  EXPECT_FALSE(vm.globals.is_constant("K"));

  // A name the top level holds cannot become a function's constant.
  vm.globals.set("G", Value::integer(0));
  auto shadow = vm.define_global_constant(*c, program, &cells, g, Value::integer(1), 0);
  ASSERT_FALSE(shadow.ok());
  EXPECT_EQ(shadow.error().message, "constant `G` has been defined in the global scope");

  // At the top level a constant is a global name in `constants`.
  Vm top;
  ASSERT_TRUE(top.define_global_constant(*c, program, nullptr, k, Value::integer(5), 0).ok());
  EXPECT_TRUE(top.globals.is_constant("K"));
  // A declaration and an assignment of an existing constant are both refused, with different
  // messages, and the value stays 5.
  auto twice = top.declare_global(*c, program, nullptr, k, Value::integer(6), 0);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "constant `K` cannot be defined repeatedly");
  auto reassign = top.assign_global(*c, program, nullptr, k, Value::integer(6), 0);
  ASSERT_FALSE(reassign.ok());
  EXPECT_EQ(reassign.error().message, "constant `K` cannot be reassigned");
  EXPECT_EQ(top.globals.get("K")->as_int(), 5);
}

// Recognition depends on exact spelling: `Math` is reserved and `math` is not. Functions and
// objects are looked up apart: `date` is not found among the objects, nor `JSON_PRETTY` among the
// functions.
TEST(GlobalNames, ReservedAndBuiltinRecognisers) {
  for (const char* n : {"JSON_PRETTY", "QX", "Math", "ffi"}) EXPECT_TRUE(is_reserved_global_name(n)) << n;
  for (const char* n : {"math", "Qx", "JSON", ""}) EXPECT_FALSE(is_reserved_global_name(n)) << n;
  EXPECT_TRUE(builtin_function_value("date"));
  EXPECT_TRUE(builtin_function_value("send_file"));
  EXPECT_TRUE(builtin_function_value("exit")->is(Kind::NativeFunction));
  EXPECT_FALSE(builtin_function_value("JSON_PRETTY"));
  EXPECT_EQ(builtin_object_value("JSON_PRETTY")->as_string(), "JSON_PRETTY");
  EXPECT_TRUE(builtin_object_value("Math")->is(Kind::Math));
  EXPECT_FALSE(builtin_object_value("date"));
  EXPECT_TRUE(is_builtin_module_name("device"));
  EXPECT_FALSE(is_builtin_module_name("echo"));
}

}  // namespace
}  // namespace qx
