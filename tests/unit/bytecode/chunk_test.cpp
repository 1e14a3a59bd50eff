/*
 * Checks the bytecode layer from single instructions up to whole chunks: opcode numbers, operand
 * packing, symbol interning, source spans, cloning, size estimates, verification and the text
 * listing. The later tests share sample_chunk(), a five-instruction program with one nested
 * function, and build a fresh one whenever they mean to change it. Its instruction order,
 * constants and register count are therefore fixed inputs: the verifier cases patch instructions
 * by index, and the listing test spells out the whole result. A change to the sample has to be
 * carried into those expectations.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "bytecode/chunk.h"
#include "bytecode/disassemble.h"
#include "bytecode/verify.h"
#include "lexer/token.h"

namespace qx {
namespace {

TEST(Opcode, NumbersAndNamesFollowTheInstructionTable) {
  struct Row {
    Opcode op;
    int number;
    const char* name;
  };
  // These numbers are pinned by hand, so inserting or reordering an opcode before one of the rows
  // fails here.
  const Row rows[] = {
      {Opcode::LoadConst, 0, "LoadConst"},       {Opcode::Destructure, 6, "Destructure"},
      {Opcode::Binary, 7, "Binary"},             {Opcode::MakeClass, 16, "MakeClass"},
      {Opcode::IterNext, 20, "IterNext"},        {Opcode::IterNextDestructure, 21, "IterNextDestructure"},
      {Opcode::Call, 23, "Call"},                {Opcode::JumpIfNullish, 27, "JumpIfNullish"},
      {Opcode::TryBegin, 28, "TryBegin"},        {Opcode::Print, 30, "Print"},
      {Opcode::ReturnEmpty, 34, "ReturnEmpty"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(static_cast<int>(r.op), r.number) << r.name;
    EXPECT_EQ(opcode_name(r.op), r.name);
  }
  // 35 is one past ReturnEmpty, and a number without a name must still give a text.
  EXPECT_EQ(opcode_name(static_cast<Opcode>(35)), "Unknown");
}

TEST(Instr, TargetsLiveWhereEachOpcodeKeepsThem) {
  // The member pointer names the operand that should hold the jump target, so one loop can check
  // instructions that keep it in a, b or d.
  struct Row {
    Instr instr;
    uint32_t Instr::*field;
  };
  // Each instruction starts with target 0, the state of a forward jump before it is patched; the
  // loop then sets 77.
  Row rows[] = {
      {Instr::jump(0), &Instr::a},
      {Instr::jump_if_false(3, 0), &Instr::b},
      {Instr::jump_if_true(3, 0), &Instr::b},
      {Instr::jump_if_nullish(3, 0), &Instr::b},
      {Instr::try_begin(0, 2), &Instr::a},
      {Instr::iter_next(true, 1, true, 2, 3, 0), &Instr::d},
      {Instr::iter_next_destructure(ListRef{0, 2}, 3, 0), &Instr::d},
  };
  for (Row& r : rows) {
    ASSERT_TRUE(r.instr.has_target()) << opcode_name(r.instr.op);
    r.instr.set_target(77);
    EXPECT_EQ(r.instr.*(r.field), 77u) << opcode_name(r.instr.op);
    EXPECT_EQ(r.instr.target(), 77u);
  }
  // An instruction without a target ignores set_target(), so the move must still equal a newly
  // built one.
  Instr move = Instr::move(1, 2);
  EXPECT_FALSE(move.has_target());
  move.set_target(9);
  EXPECT_EQ(move, Instr::move(1, 2));
}

TEST(Instr, SmallOperandsRoundTrip) {
  // The step of -1 has to come back signed after being stored in the instruction.
  EXPECT_EQ(Instr::inc_dec(1, 2, -1).delta(), -1);
  EXPECT_EQ(Instr::inc_dec(1, 2, 1).delta(), 1);
  Instr b = Instr::binary(3, 1, 2, static_cast<uint8_t>(TokenKind::Coalesce));
  EXPECT_EQ(b.binary_op(), static_cast<uint8_t>(TokenKind::Coalesce));
  // The leading false is stored in x as 0, and the last three arguments land in b, c and d in that
  // order.
  Instr r = Instr::range_iter_init(false, 0, 4, 1, 2);
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.b, 4u);
  EXPECT_EQ(r.c, 1u);
  EXPECT_EQ(r.d, 2u);
}

TEST(SymbolTable, InternNumbersNamesDenselyAndOnce) {
  SymbolTable t;
  EXPECT_EQ(t.intern("a"), 0u);
  EXPECT_EQ(t.intern("b"), 1u);
  EXPECT_EQ(t.intern("a"), 0u);
  EXPECT_EQ(t.size(), 2u);
  // index_of() is a pure lookup: asking for the unknown "c" gives nullopt and leaves the size at
  // 2, where intern() would have added it.
  EXPECT_EQ(t.index_of("b"), std::optional<uint32_t>(1));
  EXPECT_EQ(t.index_of("c"), std::nullopt);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.name(1), "b");
}

TEST(Chunk, MarkDeclaredGrowsTheFlags) {
  Chunk c;
  EXPECT_FALSE(c.is_declared(5));
  // Marking symbol 5 grows the flags to 6 entries and leaves 0 to 4 unset. Reading past the end,
  // as with 100, answers false instead of growing them.
  c.mark_declared(5);
  ASSERT_EQ(c.declared.size(), 6u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_FALSE(c.is_declared(i));
  EXPECT_TRUE(c.is_declared(5));
  EXPECT_FALSE(c.is_declared(100));
}

TEST(Chunk, SpansAreStoredPerInstruction) {
  Chunk c;
  // A push without a position still adds a span entry, an absent one. That keeps spans parallel to
  // code, so span(i) belongs to instruction i.
  c.push(Instr::load_const(0, 0));
  c.push(Instr::discard(0, 1), "a.qx", 3, 7);
  c.push(Instr::discard(0, 1), "b.qx", 4, 1);
  c.push(Instr::return_empty(), std::optional<InstrSpan>(InstrSpan{"a.qx", 9, 2}));
  ASSERT_EQ(c.spans.size(), 4u);
  EXPECT_EQ(c.span(0), std::nullopt);
  EXPECT_EQ(c.span(1), (InstrSpan{"a.qx", 3, 7}));
  EXPECT_EQ(c.span(2), (InstrSpan{"b.qx", 4, 1}));
  EXPECT_EQ(c.span(3), (InstrSpan{"a.qx", 9, 2}));
  // Four instructions occupy 0 to 3, so index 4 is past the end and gives nullopt, the same answer
  // as an absent span.
  EXPECT_EQ(c.span(4), std::nullopt);
  EXPECT_EQ(c.span_files.size(), 2u);  // a path is stored once
}

// The smallest chunk the verifier accepts: no registers, no constants and the closing ReturnEmpty.
TEST(Chunk, OnlyReturnEmpty) {
  Chunk c;
  c.push(Instr::return_empty());
  EXPECT_EQ(c.spans.size(), 1u);
  EXPECT_FALSE(c.spans[0].present());
  EXPECT_EQ(c.register_count, 0u);
  EXPECT_TRUE(verify_chunk(c).ok());
}

// Builds the shared sample. Its code is 0 LoadConst, 1 StoreVar, 2 LoadFunction, 3 Call, 4
// ReturnEmpty, and the verifier cases address these by index. Constant 0 is an array so that the
// clone test can look for a shared cell; constant 1 is not loaded by the code but counts in
// listings and sizes.
Rc<Chunk> sample_chunk() {
  Rc<Chunk> inner = Chunk::create();
  inner->symbols.intern("p");
  inner->mark_declared(0);
  inner->push(Instr::return_empty());

  Rc<Chunk> c = Chunk::create();
  c->source_path = "main.qx";
  c->constants.push_back(Value::array({Value::integer(1)}));
  c->constants.push_back(Value::string("0123456789"));
  uint32_t x = c->symbols.intern("x");
  c->push(Instr::load_const(0, 0), "main.qx", 1, 1);
  c->push(Instr::store_var(x, 0), "main.qx", 1, 1);
  c->push(Instr::load_function(1, 0));
  std::array<uint32_t, 2> args{0, 1};
  c->push(Instr::call(c->add_list(args), 2, 1));
  c->push(Instr::return_empty());
  // The code uses r0, r1 and r2, and the count must exceed the highest register number.
  c->register_count = 3;
  // The parameter has default 5 and symbol 0, which is the "p" interned in inner; the listing
  // shows it as p=5.
  c->functions.push_back(FunctionEntry{"f", {Param{Value::integer(5), 0}}, inner});
  return c;
}

TEST(Chunk, DeepCloneSharesNoList) {
  Rc<Chunk> src = sample_chunk();
  Rc<Chunk> copy = src->deep_clone();
  EXPECT_EQ(disassemble(*copy), disassemble(*src));
  EXPECT_EQ(copy->ref_count(), 1u);

  // Each change below touches a different list of the copy, including those of its nested chunk,
  // and the source is then checked for its old sizes and names.
  copy->push(Instr::return_empty());
  copy->symbols.intern("y");
  copy->lists.push_back(9);
  copy->functions[0].chunk->symbols.intern("q");
  copy->functions[0].name = "g";
  EXPECT_EQ(src->code.size(), 5u);
  EXPECT_EQ(src->spans.size(), 5u);
  EXPECT_EQ(src->symbols.size(), 1u);
  EXPECT_EQ(src->symbols.index_of("y"), std::nullopt);
  EXPECT_EQ(src->lists.size(), 2u);
  EXPECT_EQ(src->functions[0].chunk->symbols.size(), 1u);
  EXPECT_EQ(src->functions[0].name, "f");
  EXPECT_NE(copy->functions[0].chunk.get(), src->functions[0].chunk.get());
  // Constants are copied as values: the array cell they hold stays shared.
  EXPECT_EQ(&copy->constants[0].as_array(), &src->constants[0].as_array());
}

TEST(Chunk, EstimatedSizeAddsEveryPart) {
  Chunk empty;
  const uint64_t base = 248 + 32 * empty.symbols.index_capacity();
  EXPECT_EQ(empty.estimated_size(), base);

  Chunk c;
  c.source_path = "abcde";
  c.constants.reserve(1);
  c.constants.push_back(Value::string("0123456789"));
  // The 5 and the 10 match the lengths of the path and the string. The index capacity is read from
  // the chunk itself because it depends on the hash table.
  EXPECT_EQ(c.estimated_size(), 248 + 5 + 288 + 10 + 32 * c.symbols.index_capacity());

  Rc<Chunk> s = sample_chunk();
  uint64_t nested = s->functions[0].chunk->estimated_size();
  // The same chunk with its entry removed (the list keeps its capacity).
  Rc<Chunk> without = sample_chunk();
  // clear() destroys the entry but does not shrink the vector, so the difference between the two
  // estimates is what the entry itself brings, nested chunk included.
  without->functions.clear();
  EXPECT_EQ(s->estimated_size(),
            without->estimated_size() + 56 + 1 + 296 * s->functions[0].params.capacity() + nested);
}

TEST(Chunk, FunctionValuesUseTheChunkEstimate) {
  // The hooks are registered before the function value is asked for its size. The answer is then
  // the estimate of the whole owning chunk, not of function 0 alone.
  register_chunk_value_hooks();
  Rc<Chunk> s = sample_chunk();
  Value f = Value::program_function(Rc<RcObject>(s), 0);
  VisitedSets visited;
  EXPECT_EQ(f.estimated_size_rec(visited), s->estimated_size());
}

TEST(Verify, ReportsTheFirstBrokenInvariant) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*breakit)(Chunk&);
    const char* expected;
  };
  // Each case breaks one rule of the sample and expects the exact message. Limits are exclusive:
  // with five instructions, numbered 0 to 4, a jump to 5 is already out of range. In the "last"
  // case the target 0 is valid, and the failure comes from the chunk no longer ending in
  // ReturnEmpty.
  const Case cases[] = {
      {"register", [](Chunk& c) { c.code[0].a = 99; }, "instruction @0 (LoadConst): register r99 out of range"},
      {"constant", [](Chunk& c) { c.code[0].b = 7; }, "instruction @0 (LoadConst): constant out of range"},
      {"symbol", [](Chunk& c) { c.code[1].a = 5; }, "instruction @1 (StoreVar): symbol 5 out of range"},
      {"function", [](Chunk& c) { c.code[2].b = 3; }, "instruction @2 (LoadFunction): function out of range"},
      {"list", [](Chunk& c) { c.code[3].b = 30; }, "instruction @3 (Call): operand list out of range"},
      {"call flag", [](Chunk& c) { c.code[3].x = 2; }, "instruction @3 (Call): call flag is not 0 or 1"},
      {"released", [](Chunk& c) { c.code[1].c = 2, c.code[1].d = 2; },
       "instruction @1 (StoreVar): released registers out of range"},
      // Import's count of released registers ends at its module register.
      {"import released",
       [](Chunk& c) {
         // The empty list and register 1 are valid, which leaves the count as the fault: 3
         // registers ending at r1 would have to start below r0.
         c.code[2] = Instr::import(ListRef{0, 0}, 1);
         c.code[2].d = 3;
       },
       "instruction @2 (Import): released registers out of range"},
      {"spans", [](Chunk& c) { c.spans.pop_back(); }, "span count 4 differs from instruction count 5"},
      {"last", [](Chunk& c) { c.code.back() = Instr::jump(0); }, "the last instruction is not ReturnEmpty"},
      {"target", [](Chunk& c) { c.code[2] = Instr::jump(5); }, "instruction @2 (Jump): target @5 out of range"},
  };
  // The untouched sample must pass first, otherwise a case could fail for a reason other than its
  // own change.
  ASSERT_TRUE(verify_chunk(*sample_chunk()).ok());
  for (const Case& k : cases) {
    Rc<Chunk> c = sample_chunk();
    k.breakit(*c);
    auto r = verify_chunk(*c);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error(), k.expected) << k.what;
  }
}

TEST(Disassemble, ListsHeaderCodeAndFunctions) {
  // The star after p marks a declared symbol; x has none. Positions appear without a file name
  // because they lie in the chunk's own source, and the nested function is indented by two spaces.
  EXPECT_EQ(disassemble(*sample_chunk(), {.spans = true}),
            "registers 3\n"
            "constants #0=[1] #1=\"0123456789\"\n"
            "symbols x\n"
            "0 LoadConst r0, #0([1])  ; 1:1\n"
            "1 StoreVar x, r0  ; 1:1\n"
            "2 LoadFunction r1, f0\n"
            "3 Call [r0, r1], r2, r1\n"
            "4 ReturnEmpty\n"
            "function 0 f(p=5)\n"
            "  registers 0\n"
            "  symbols p*\n"
            "  0 ReturnEmpty\n");
}

}  // namespace
}  // namespace qx
