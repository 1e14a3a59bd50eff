// The instruction sequences of the constructs whose shapes are easy to get
// wrong. Runtime errors name instruction indexes, so these are pinned exactly:
// listing lines are "<index> <Opcode> <operands>  ; <line>:<column>".
#include <gtest/gtest.h>

#include "compile_helpers.h"

namespace qx {
namespace {

// One row of the tables below. It is an aggregate filled in member order, so a row that stops
// after `expected` compiles as an ordinary program.
struct ShapeCase {
  // Becomes the last part of the test's name through the generator lambdas below. GoogleTest
  // accepts only letters, digits and underscores there, and a name may not occur twice within one
  // table.
  const char* name;
  const char* source;
  // The complete listing, including the newline after the last instruction. Instructions without a
  // source position have no `;` part, and that absence is pinned too. Functions follow the code
  // that defines them, indented by two spaces for each level.
  const char* expected;
  // When true, the source is compiled for the value of its last expression. `1\n2` then ends in
  // `Return r1`, whereas a plain program lets go of the last value and ends in `ReturnEmpty`.
  bool for_eval = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `ShapeCase`. Without it a failing parameter would be printed as the raw bytes of the struct.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it only ties the parameter type to the test, so that all tables can share the
// single test body.
class Shapes : public ::testing::TestWithParam<ShapeCase> {};

// Runs once for each row of each table instantiated below, and every row counts as a test of its
// own, so one changed shape does not hide the others.
TEST_P(Shapes, EmitExactly) {
  const ShapeCase& c = GetParam();
  // Compares the text as a whole: a renumbered register, a shifted jump target or a moved column
  // fails just as a wrong opcode does. Inserting one instruction therefore changes every later
  // index in the row and the jump targets that point past it.
  EXPECT_EQ(test::listing(c.source, c.for_eval), c.expected) << c.source;
}

const ShapeCase kShortCircuit[] = {
    {"and_moves_then_jumps_on_the_left_register", "x = a && b",
     "0 LoadVar r0, a  ; 1:5\n"
     "1 Move r1, r0  ; 1:7\n"
     "2 JumpIfFalse r0, @5  ; 1:5\n"
     "3 LoadVar r2, b  ; 1:10\n"
     "4 Move r1, r2  ; 1:7\n"
     "5 StoreVar x, r1  ; 1:1\n"
     "6 Discard r0, 3  ; 1:3\n"
     "7 ReturnEmpty\n"},
    {"or_jumps_if_true", "x = a || b",
     "0 LoadVar r0, a  ; 1:5\n"
     "1 Move r1, r0  ; 1:7\n"
     "2 JumpIfTrue r0, @5  ; 1:5\n"
     "3 LoadVar r2, b  ; 1:10\n"
     "4 Move r1, r2  ; 1:7\n"
     "5 StoreVar x, r1  ; 1:1\n"
     "6 Discard r0, 3  ; 1:3\n"
     "7 ReturnEmpty\n"},
    {"coalesce_skips_an_unspanned_jump", "x = a ?? b",
     "0 LoadVar r0, a  ; 1:5\n"
     "1 Move r1, r0  ; 1:7\n"
     "2 JumpIfNullish r0, @4  ; 1:5\n"
     "3 Jump @6\n"
     "4 LoadVar r2, b  ; 1:10\n"
     "5 Move r1, r2  ; 1:7\n"
     "6 StoreVar x, r1  ; 1:1\n"
     "7 Discard r0, 3  ; 1:3\n"
     "8 ReturnEmpty\n"},
    {"chained_forms_test_the_inner_result", "a && b || c",
     "0 LoadVar r0, a  ; 1:1\n"
     "1 Move r1, r0  ; 1:3\n"
     "2 JumpIfFalse r0, @5  ; 1:1\n"
     "3 LoadVar r2, b  ; 1:6\n"
     "4 Move r1, r2  ; 1:3\n"
     "5 Move r3, r1  ; 1:8\n"
     "6 JumpIfTrue r1, @9  ; 1:3\n"
     "7 LoadVar r4, c  ; 1:11\n"
     "8 Move r3, r4  ; 1:8\n"
     "9 Discard r0, 5  ; 1:8\n"
     "10 ReturnEmpty\n"},
    {"other_operators_pass_through_to_binary", "x = a ** b",
     "0 LoadVar r0, a  ; 1:5\n"
     "1 LoadVar r1, b  ; 1:10\n"
     "2 Binary r2, r0, r1, Power  ; 1:7\n"
     "3 StoreVar x, r2  ; 1:1\n"
     "4 Discard r0, 2  ; 1:3\n"
     "5 ReturnEmpty\n"},
};
// The generator lambda replaces GoogleTest's running index with the row's name, so a single row
// can be picked with a filter such as `ShortCircuit/Shapes.EmitExactly/or_jumps_if_true`.
INSTANTIATE_TEST_SUITE_P(ShortCircuit, Shapes, ::testing::ValuesIn(kShortCircuit),
                         [](const auto& info) { return std::string(info.param.name); });

// `IterNext` takes the variables, the iterator and the exit target; a `-` marks an operand that is
// absent. For `..5` the start 0, end 5 and step 1 go into r0 to r2 and the iterator into r3.
// Instruction 4 advances it or leaves for 6, and 5 goes back to 4. `continue` in a `for` must also
// aim at `IterNext`, since going back to the init would restart the iteration, while in a `while`
// it aims at the load of the condition. The loop's closing `Discard` stands at the exit target, so
// a normal exit passes through it.
const ShapeCase kLoops[] = {
    {"range_with_only_an_end_starts_at_0_steps_by_1", "for i in ..5 {}",
     "0 LoadConst r0, #0(0)\n"
     "1 LoadConst r1, #1(5)\n"
     "2 LoadConst r2, #2(1)\n"
     "3 RangeIterInit r1, r3, r0, r2  ; 1:12\n"
     "4 IterNext -, i, r3, @6  ; 1:12\n"
     "5 Jump @4  ; 1:12\n"
     "6 Discard r3  ; 1:12\n"
     "7 ReturnEmpty\n"},
    {"range_with_only_a_start_has_no_end", "for k, v in 1.. step 2 {}",
     "0 LoadConst r0, #0(1)\n"
     "1 LoadConst r1, #1(2)\n"
     "2 RangeIterInit -, r2, r0, r1  ; 1:13\n"
     "3 IterNext k, v, r2, @5  ; 1:13\n"
     "4 Jump @3  ; 1:13\n"
     "5 Discard r2  ; 1:13\n"
     "6 ReturnEmpty\n"},
    {"counted_loop_has_no_variables", "for 3 {}",
     "0 LoadConst r0, #0(3)\n"
     "1 CountIterInit -, r1, r0  ; 1:5\n"
     "2 IterNext -, -, r1, @4  ; 1:5\n"
     "3 Jump @2  ; 1:5\n"
     "4 Discard r1  ; 1:5\n"
     "5 ReturnEmpty\n"},
    {"for_in_with_a_step_counts_its_iterable", "for x in items step 2 {}",
     "0 LoadVar r0, items  ; 1:10\n"
     "1 LoadConst r2, #0(2)\n"
     "2 CountIterInit r2, r1, r0  ; 1:10\n"
     "3 IterNext -, x, r1, @5  ; 1:10\n"
     "4 Jump @3  ; 1:10\n"
     "5 Discard r0, 2  ; 1:10\n"
     "6 ReturnEmpty\n"},
    {"underscore_loop_variable_is_absent", "for _ in a {}",
     "0 LoadVar r0, a  ; 1:10\n"
     "1 IterInit r1, r0  ; 1:10\n"
     "2 IterNext -, -, r1, @4  ; 1:10\n"
     "3 Jump @2  ; 1:10\n"
     "4 Discard r0, 2  ; 1:10\n"
     "5 ReturnEmpty\n"},
    {"destructuring_loop_keeps_underscore", "for (a, _) in pairs {}",
     "0 LoadVar r0, pairs  ; 1:15\n"
     "1 IterInit r1, r0  ; 1:15\n"
     "2 IterNextDestructure [a, _], r1, @4  ; 1:15\n"
     "3 Jump @2  ; 1:15\n"
     "4 Discard r0, 2  ; 1:15\n"
     "5 ReturnEmpty\n"},
    {"continue_in_while_goes_back_to_the_condition", "while a { continue }",
     "0 LoadVar r0, a  ; 1:7\n"
     "1 JumpIfFalse r0, @4  ; 1:7\n"
     "2 Jump @0\n"
     "3 Jump @0  ; 1:7\n"
     "4 Discard r0  ; 1:7\n"
     "5 ReturnEmpty\n"},
    {"continue_in_for_goes_to_iter_next", "for x in a { continue }",
     "0 LoadVar r0, a  ; 1:10\n"
     "1 IterInit r1, r0  ; 1:10\n"
     "2 IterNext -, x, r1, @5  ; 1:10\n"
     "3 Jump @2\n"
     "4 Jump @2  ; 1:10\n"
     "5 Discard r0, 2  ; 1:10\n"
     "6 ReturnEmpty\n"},
    {"loop_jumps_back_without_a_span", "loop { break }",
     "0 Jump @2\n"
     "1 Jump @0\n"
     "2 ReturnEmpty\n"},
    {"labelled_break_leaves_the_named_loop", "loop:outer { while 1 { break:outer } }",
     "0 LoadConst r0, #0(1)\n"
     "1 JumpIfFalse r0, @4  ; 1:20\n"
     "2 Jump @5\n"
     "3 Jump @0  ; 1:20\n"
     "4 Jump @0\n"
     "5 ReturnEmpty\n"},
    // A one-statement body keeps for the next turn what its first reads of
    // names and constants write, and the method its call calls; the call's
    // result, a member only read, and a body of more statements let go (a
    // body that calls nothing holds them all for the loop's end).
    {"one_statement_body_keeps_its_reads_and_the_called_method", "for x in a { b.push(x) }",
     "0 LoadVar r0, a  ; 1:10\n"
     "1 IterInit r1, r0  ; 1:10\n"
     "2 IterNext -, x, r1, @10  ; 1:10\n"
     "3 LoadVar r2, b  ; 1:14\n"
     "4 LoadConst r3, #0(\"push\")\n"
     "5 GetMember r4, r2, r3  ; 1:16\n"
     "6 LoadVar r5, x  ; 1:21\n"
     "7 Call [r5], r6, r4, drops  ; 1:20\n"
     "8 Discard r6, 0  ; 1:20\n"
     "9 Jump @2  ; 1:10\n"
     "10 Discard r0, 6  ; 1:10\n"
     "11 ReturnEmpty\n"},
    {"one_statement_body_lets_a_call_result_go", "for x in a { f(x).g() }",
     "0 LoadVar r0, a  ; 1:10\n"
     "1 IterInit r1, r0  ; 1:10\n"
     "2 IterNext -, x, r1, @11  ; 1:10\n"
     "3 LoadVar r2, f  ; 1:14\n"
     "4 LoadVar r3, x  ; 1:16\n"
     "5 Call [r3], r4, r2  ; 1:15\n"
     "6 LoadConst r5, #0(\"g\")\n"
     "7 GetMember r6, r4, r5  ; 1:19\n"
     "8 Call [], r7, r6, drops  ; 1:20\n"
     "9 Discard r4, 3  ; 1:20\n"
     "10 Jump @2  ; 1:10\n"
     "11 Discard r0, 7  ; 1:10\n"
     "12 ReturnEmpty\n"},
    {"one_statement_body_lets_a_member_only_read_go", "for x in a { f(b.n) }",
     "0 LoadVar r0, a  ; 1:10\n"
     "1 IterInit r1, r0  ; 1:10\n"
     "2 IterNext -, x, r1, @10  ; 1:10\n"
     "3 LoadVar r2, f  ; 1:14\n"
     "4 LoadVar r3, b  ; 1:16\n"
     "5 LoadConst r4, #0(\"n\")\n"
     "6 GetMember r5, r3, r4  ; 1:18\n"
     "7 Call [r5], r6, r2, drops  ; 1:15\n"
     "8 Discard r5  ; 1:15\n"
     "9 Jump @2  ; 1:10\n"
     "10 Discard r0, 6  ; 1:10\n"
     "11 ReturnEmpty\n"},
    {"call_free_one_statement_body_holds_a_member_read", "for x in a { y = b.n }",
     "0 LoadVar r0, a  ; 1:10\n"
     "1 IterInit r1, r0  ; 1:10\n"
     "2 IterNext -, x, r1, @9  ; 1:10\n"
     "3 LoadVar r2, b  ; 1:18\n"
     "4 LoadConst r3, #0(\"n\")\n"
     "5 GetMember r4, r2, r3  ; 1:20\n"
     "6 StoreVar y, r4  ; 1:14\n"
     "7 Discard r4, 0  ; 1:16\n"
     "8 Jump @2  ; 1:10\n"
     "9 Discard r0, 5  ; 1:10\n"
     "10 ReturnEmpty\n"},
    // A body that calls lets its condition go at once; one that runs no
    // script code holds every release for the loop's own.
    {"loop_with_a_call_lets_its_condition_go", "while a { f() }",
     "0 LoadVar r0, a  ; 1:7\n"
     "1 JumpIfFalse r0, @6, discard r0  ; 1:7\n"
     "2 LoadVar r1, f  ; 1:11\n"
     "3 Call [], r2, r1, drops  ; 1:12\n"
     "4 Discard r1  ; 1:12\n"
     "5 Jump @0  ; 1:7\n"
     "6 Discard r0, 2  ; 1:7\n"
     "7 ReturnEmpty\n"},
    {"call_free_body_holds_its_releases_and_its_continue", "for x in a { y = x + 1\nif y { continue } }",
     "0 LoadVar r0, a  ; 1:10\n"
     "1 IterInit r1, r0  ; 1:10\n"
     "2 IterNext -, x, r1, @13  ; 1:10\n"
     "3 LoadVar r2, x  ; 1:18\n"
     "4 LoadConst r3, #0(1)\n"
     "5 Binary r4, r2, r3, Plus  ; 1:20\n"
     "6 StoreVar y, r4  ; 1:14\n"
     "7 Discard r4, 0  ; 1:16\n"
     "8 LoadVar r5, y  ; 2:4\n"
     "9 JumpIfFalse r5, @12  ; 2:4\n"
     "10 Jump @2\n"
     "11 Jump @12\n"
     "12 Jump @2  ; 1:10\n"
     "13 Discard r0, 6  ; 1:10\n"
     "14 ReturnEmpty\n"},
    // Continuing a loop that calls from a call-free one inside it lets the
    // inner loop's registers go first.
    {"continue_out_of_a_holding_loop_lets_its_registers_go", "loop:o { f()\nfor x in a { continue:o } }",
     "0 LoadVar r0, f  ; 1:10\n"
     "1 Call [], r1, r0, drops  ; 1:11\n"
     "2 Discard r0  ; 1:11\n"
     "3 LoadVar r2, a  ; 2:10\n"
     "4 IterInit r3, r2  ; 2:10\n"
     "5 IterNext -, x, r3, @9  ; 2:10\n"
     "6 Discard r2, 2\n"
     "7 Jump @0\n"
     "8 Jump @5  ; 2:10\n"
     "9 Discard r2, 2  ; 2:10\n"
     "10 Jump @0\n"
     "11 Discard r0, 4\n"
     "12 ReturnEmpty\n"},
    {"two_statement_body_lets_every_read_go", "for x in a { b.push(x)\nc = x }",
     "0 LoadVar r0, a  ; 1:10\n"
     "1 IterInit r1, r0  ; 1:10\n"
     "2 IterNext -, x, r1, @13  ; 1:10\n"
     "3 LoadVar r2, b  ; 1:14\n"
     "4 LoadConst r3, #0(\"push\")\n"
     "5 GetMember r4, r2, r3  ; 1:16\n"
     "6 LoadVar r5, x  ; 1:21\n"
     "7 Call [r5], r6, r4, drops  ; 1:20\n"
     "8 Discard r2, 4  ; 1:20\n"
     "9 LoadVar r7, x  ; 2:5\n"
     "10 StoreVar c, r7  ; 2:1\n"
     "11 Discard r7  ; 2:3\n"
     "12 Jump @2  ; 1:10\n"
     "13 Discard r0, 8  ; 1:10\n"
     "14 ReturnEmpty\n"},
};
// A new row in the table is enough to add a test. The prefix has to differ from those of the other
// tables, because they all instantiate the same `Shapes` fixture.
INSTANTIATE_TEST_SUITE_P(Loops, Shapes, ::testing::ValuesIn(kLoops),
                         [](const auto& info) { return std::string(info.param.name); });

// `TryBegin` names the handler's index and the catch variable; on the normal path `TryEnd` closes
// it and a `Jump` skips the handler. A `break` or `continue` must first close each `try` it
// leaves, or the handler would stay active after the jump. In the labelled case `break:l` leaves
// the `try` blocks of `c` and `b`, hence two `TryEnd`s at 6 and 7, while the one of `a2` surrounds
// the loop and is closed only at 16. As a value, both branches move into r0, so the `Return` reads
// one register whichever branch ran.
const ShapeCase kTry[] = {
    {"try_statement", "try { throw 1 } catch e { print e }",
     "0 TryBegin @5, e  ; 1:1\n"
     "1 LoadConst r0, #0(1)\n"
     "2 Throw r0  ; 1:13\n"
     "3 TryEnd  ; 1:1\n"
     "4 Jump @7\n"
     "5 LoadVar r1, e  ; 1:33\n"
     "6 Print r1, 0, discard r1  ; 1:33\n"
     "7 ReturnEmpty\n"},
    {"try_as_a_value_moves_both_branches", "try { 1 } catch e { 2 }",
     "0 TryBegin @5, e  ; 1:1\n"
     "1 LoadConst r1, #0(1)\n"
     "2 Move r0, r1  ; 1:1\n"
     "3 TryEnd  ; 1:1\n"
     "4 Jump @7\n"
     "5 LoadConst r2, #1(2)\n"
     "6 Move r0, r2  ; 1:1\n"
     "7 Return r0\n"
     "8 ReturnEmpty\n",
     true},
    {"break_inside_try_closes_it_first", "while a { try { break } catch e { continue } }",
     "0 LoadVar r0, a  ; 1:7\n"
     "1 JumpIfFalse r0, @9  ; 1:7\n"
     "2 TryBegin @7, e  ; 1:11\n"
     "3 TryEnd\n"
     "4 Jump @9\n"
     "5 TryEnd  ; 1:11\n"
     "6 Jump @8\n"
     "7 Jump @0\n"
     "8 Jump @0  ; 1:7\n"
     "9 Discard r0  ; 1:7\n"
     "10 ReturnEmpty\n"},
    {"break_of_a_loop_inside_try_keeps_the_handler", "try { while a { break } } catch e {}",
     "0 TryBegin @8, e, discard r0  ; 1:1\n"
     "1 LoadVar r0, a  ; 1:13\n"
     "2 JumpIfFalse r0, @5  ; 1:13\n"
     "3 Jump @5\n"
     "4 Jump @1  ; 1:13\n"
     "5 Discard r0  ; 1:13\n"
     "6 TryEnd  ; 1:1\n"
     "7 Jump @8\n"
     "8 ReturnEmpty\n"},
    {"labelled_break_closes_every_try_inside_the_loop",
     "try { loop:l { try { for x in a { try { break:l } catch c {} } } catch b {} } } catch a2 {}",
     "0 TryBegin @18, a2, discard r0, 2  ; 1:1\n"
     "1 TryBegin @14, b, discard r0, 2  ; 1:16\n"
     "2 LoadVar r0, a  ; 1:31\n"
     "3 IterInit r1, r0  ; 1:31\n"
     "4 IterNext -, x, r1, @12  ; 1:31\n"
     "5 TryBegin @11, c  ; 1:35\n"
     "6 TryEnd\n"
     "7 TryEnd\n"
     "8 Jump @15\n"
     "9 TryEnd  ; 1:35\n"
     "10 Jump @11\n"
     "11 Jump @4  ; 1:31\n"
     "12 TryEnd  ; 1:16\n"
     "13 Jump @14\n"
     "14 Jump @1\n"
     "15 Discard r0, 2\n"
     "16 TryEnd  ; 1:1\n"
     "17 Jump @18\n"
     "18 ReturnEmpty\n"},
};
// Only the exact listing is checked here. That no `TryEnd` is missing shows in these rows by
// counting them along each path, from its `TryBegin` to the jump that leaves it.
INSTANTIATE_TEST_SUITE_P(Try, Shapes, ::testing::ValuesIn(kTry),
                         [](const auto& info) { return std::string(info.param.name); });

// The store comes after everything it depends on: `a.b.c = v` reads `a`, then `a.b`, then loads
// the key and the value. A compound assignment evaluates object and index once, so `a[i] <<= 1`
// uses r0 and r1 for both the read at 2 and the write at 5. `IncDec` leaves its source alone: with
// `x` at 5, `y = x++` puts 6 in r1 and stores the old 5 from r0 in `y`, whereas `y = --x` stores 4
// from r1 in both. A capitalised target is defined as a constant, also within a destructuring
// list, where it is marked `const`.
const ShapeCase kAssignments[] = {
    {"member_of_member_evaluates_object_keys_then_value", "a.b.c = v",
     "0 LoadVar r0, a  ; 1:1\n"
     "1 LoadConst r1, #0(\"b\")\n"
     "2 GetMember r2, r0, r1  ; 1:3\n"
     "3 LoadConst r3, #1(\"c\")\n"
     "4 LoadVar r4, v  ; 1:9\n"
     "5 SetMember r2, r3, r4  ; 1:1\n"
     "6 Discard r0, 5  ; 1:7\n"
     "7 ReturnEmpty\n"},
    {"compound_loads_computes_and_stores", "x += 2",
     "0 LoadVar r0, x  ; 1:1\n"
     "1 LoadConst r1, #0(2)\n"
     "2 Binary r2, r0, r1, Plus  ; 1:3\n"
     "3 StoreVar x, r2  ; 1:1\n"
     "4 Discard r0, 3  ; 1:3\n"
     "5 ReturnEmpty\n"},
    {"compound_on_an_index", "a[i] <<= 1",
     "0 LoadVar r0, a  ; 1:1\n"
     "1 LoadVar r1, i  ; 1:3\n"
     "2 GetMember r2, r0, r1  ; 1:1\n"
     "3 LoadConst r3, #0(1)\n"
     "4 Binary r4, r2, r3, ShiftLeft  ; 1:6\n"
     "5 SetMember r0, r1, r4  ; 1:1\n"
     "6 Discard r0, 5  ; 1:6\n"
     "7 ReturnEmpty\n"},
    {"postfix_yields_the_old_value", "y = x++",
     "0 LoadVar r0, x  ; 1:5\n"
     "1 IncDec r1, r0, +1  ; 1:6\n"
     "2 StoreVar x, r1  ; 1:5\n"
     "3 StoreVar y, r0  ; 1:1\n"
     "4 Discard r0  ; 1:3\n"
     "5 ReturnEmpty\n"},
    {"prefix_yields_the_new_value", "y = --x",
     "0 LoadVar r0, x  ; 1:7\n"
     "1 IncDec r1, r0, -1  ; 1:5\n"
     "2 StoreVar x, r1  ; 1:7\n"
     "3 StoreVar y, r1  ; 1:1\n"
     "4 Discard r0  ; 1:3\n"
     "5 ReturnEmpty\n"},
    {"constant_assignment_defines", "Max = 1",
     "0 LoadConst r0, #0(1)\n"
     "1 DefineConst Max, r0  ; 1:1\n"
     "2 Discard r0, 0  ; 1:5\n"
     "3 ReturnEmpty\n"},
    {"destructuring_flags_constants", "(a, B) = [1, 2]",
     "0 LoadConst r0, #0(1)\n"
     "1 LoadConst r1, #1(2)\n"
     "2 NewArray [r0, r1], r2  ; 1:10\n"
     "3 Destructure [a, const B], r2  ; 1:1\n"
     "4 Discard r2  ; 1:8\n"
     "5 ReturnEmpty\n"},
    {"let_compiles_its_initialiser_first", "let y = y",
     "0 LoadVar r0, y  ; 1:9\n"
     "1 StoreVar y, r0, discard r0  ; 1:9\n"
     "2 ReturnEmpty\n"},
    {"declaration_stores_one_empty", "a b",
     "0 LoadConst r0, #0(empty)\n"
     "1 StoreVar a, r0  ; 1:1\n"
     "2 StoreVar b, r0  ; 1:1\n"
     "3 ReturnEmpty\n"},
};
// Row names must be unique only within their own table, since the prefix given here is part of the
// full test name.
INSTANTIATE_TEST_SUITE_P(Assignments, Shapes, ::testing::ValuesIn(kAssignments),
                         [](const auto& info) { return std::string(info.param.name); });

// Constants are neither folded nor shared: `1 + 1` loads #0 and #1 and adds them at run time. A
// template is stored with its `${n}` unexpanded and rendered by an instruction. In a `match` r0
// holds the subject and r1 is set aside for the result, so patterns start at r2. With `v` at 3 the
// first comparison fails and jumps to 7, the second succeeds, r1 gets 4 and 12 jumps to the store.
// With `v` at 9 both fail and 13 supplies empty. A `_` arm is compiled without a comparison, and
// no empty is loaded after the arms.
const ShapeCase kExpressions[] = {
    {"every_literal_gets_its_own_constant", "x = 1 + 1",
     "0 LoadConst r0, #0(1)\n"
     "1 LoadConst r1, #1(1)\n"
     "2 Binary r2, r0, r1, Plus  ; 1:7\n"
     "3 StoreVar x, r2  ; 1:1\n"
     "4 Discard r2, 0  ; 1:3\n"
     "5 ReturnEmpty\n"},
    {"object_keeps_repeated_keys", "o = {a: 1, a: 2}",
     "0 LoadConst r0, #0(1)\n"
     "1 LoadConst r1, #1(2)\n"
     "2 NewObject {a: r0, a: r1}, r2  ; 1:5\n"
     "3 StoreVar o, r2  ; 1:1\n"
     "4 Discard r2  ; 1:3\n"
     "5 ReturnEmpty\n"},
    {"template_renders_its_constant", "x = `hi ${n}`",
     "0 LoadConst r0, #0(\"hi ${n}\")\n"
     "1 RenderTemplate r1, r0  ; 1:5\n"
     "2 StoreVar x, r1  ; 1:1\n"
     "3 Discard r1, 0  ; 1:3\n"
     "4 ReturnEmpty\n"},
    {"method_call_reads_the_member_first", "a.f(1)",
     "0 LoadVar r0, a  ; 1:1\n"
     "1 LoadConst r1, #0(\"f\")\n"
     "2 GetMember r2, r0, r1  ; 1:3\n"
     "3 LoadConst r3, #1(1)\n"
     "4 Call [r3], r4, r2, drops  ; 1:4\n"
     "5 Discard r0, 3  ; 1:4\n"
     "6 ReturnEmpty\n"},
    {"constructor_call", "x = C::new(1)",
     "0 LoadVar r0, C  ; 1:5\n"
     "1 LoadConst r1, #0(\"new\")\n"
     "2 GetMember r2, r0, r1  ; 1:8\n"
     "3 LoadConst r3, #1(1)\n"
     "4 Call [r3], r4, r2  ; 1:8\n"
     "5 StoreVar x, r4  ; 1:1\n"
     "6 Discard r0, 5  ; 1:3\n"
     "7 ReturnEmpty\n"},
    {"expression_list_starts_with_empty", "x = ()",
     "0 LoadConst r0, #0(empty)\n"
     "1 StoreVar x, r0  ; 1:1\n"
     "2 Discard r0, 0  ; 1:3\n"
     "3 ReturnEmpty\n"},
    {"match_compares_each_pattern_and_defaults_to_empty", "x = match v { 1 => 2\n 3 => 4 }",
     "0 LoadVar r0, v  ; 1:11\n"
     "1 LoadConst r2, #0(1)\n"
     "2 Binary r3, r0, r2, Equal  ; 1:15\n"
     "3 JumpIfFalse r3, @7  ; 1:15\n"
     "4 LoadConst r4, #1(2)\n"
     "5 Move r1, r4  ; 1:20\n"
     "6 Jump @15\n"
     "7 LoadConst r5, #2(3)\n"
     "8 Binary r6, r0, r5, Equal  ; 2:2\n"
     "9 JumpIfFalse r6, @13  ; 2:2\n"
     "10 LoadConst r7, #3(4)\n"
     "11 Move r1, r7  ; 2:7\n"
     "12 Jump @15\n"
     "13 LoadConst r8, #4(empty)\n"
     "14 Move r1, r8  ; 1:5\n"
     "15 StoreVar x, r1  ; 1:1\n"
     "16 Discard r0, 7  ; 1:3\n"
     "17 ReturnEmpty\n"},
    {"match_default_arm_needs_no_empty", "x = match v { _ => 1\n 2 => 3 }",
     "0 LoadVar r0, v  ; 1:11\n"
     "1 LoadConst r2, #0(1)\n"
     "2 Move r1, r2  ; 1:20\n"
     "3 Jump @10\n"
     "4 LoadConst r3, #1(2)\n"
     "5 Binary r4, r0, r3, Equal  ; 2:2\n"
     "6 JumpIfFalse r4, @10  ; 2:2\n"
     "7 LoadConst r5, #2(3)\n"
     "8 Move r1, r5  ; 2:7\n"
     "9 Jump @10\n"
     "10 StoreVar x, r1  ; 1:1\n"
     "11 Discard r0, 5  ; 1:3\n"
     "12 ReturnEmpty\n"},
};
// The parameters are copies of the rows, but their members point at string literals, which live as
// long as the program, so the copies stay valid.
INSTANTIATE_TEST_SUITE_P(Expressions, Shapes, ::testing::ValuesIn(kExpressions),
                         [](const auto& info) { return std::string(info.param.name); });

// An `if` whose value is needed reserves its result register first, so the condition moves from r0
// to r1; both branches then move into r0, and a missing `else` is replaced by a load of empty. `if
// a { }` keeps its jump over the absent `else` although it only leads to the next instruction.
// Each listing ends in `ReturnEmpty`, even straight after a `Return`. `println` differs from
// `print` only in the second operand of `Print`, 1 instead of 0. A loop used as a value loads
// empty into a new register before letting its own go, so r5 outlives `Discard r0, 4`.
const ShapeCase kStatements[] = {
    {"if_always_emits_the_jump_over_else", "if a { }",
     "0 LoadVar r0, a  ; 1:4\n"
     "1 JumpIfFalse r0, @3, discard r0  ; 1:4\n"
     "2 Jump @3\n"
     "3 ReturnEmpty\n"},
    {"if_else", "if a { 1 } else { 2 }",
     "0 LoadVar r0, a  ; 1:4\n"
     "1 JumpIfFalse r0, @5, discard r0  ; 1:4\n"
     "2 LoadConst r1, #0(1)\n"
     "3 Discard r1, 0  ; 1:8\n"
     "4 Jump @7\n"
     "5 LoadConst r2, #1(2)\n"
     "6 Discard r2, 0  ; 1:19\n"
     "7 ReturnEmpty\n"},
    {"if_as_a_value_without_else_gives_empty", "if a { 1 }",
     "0 LoadVar r1, a  ; 1:4\n"
     "1 JumpIfFalse r1, @5, discard r1  ; 1:4\n"
     "2 LoadConst r2, #0(1)\n"
     "3 Move r0, r2  ; 1:4\n"
     "4 Jump @7\n"
     "5 LoadConst r3, #1(empty)\n"
     "6 Move r0, r3  ; 1:4\n"
     "7 Return r0\n"
     "8 ReturnEmpty\n",
     true},
    {"use_imports_listed_names", "use m {a, b}",
     "0 LoadVar r0, m  ; 1:5\n"
     "1 Import [a, b], r0, discard r0  ; 1:5\n"
     "2 ReturnEmpty\n"},
    {"use_lets_its_registers_go_up_to_the_module", "use m.inner",
     "0 LoadVar r0, m  ; 1:5\n"
     "1 LoadConst r1, #0(\"inner\")\n"
     "2 GetMember r2, r0, r1  ; 1:7\n"
     "3 Import [], r2, discard r0, 3  ; 1:5\n"
     "4 ReturnEmpty\n"},
    {"println", "println x",
     "0 LoadVar r0, x  ; 1:9\n"
     "1 Print r0, 1, discard r0  ; 1:9\n"
     "2 ReturnEmpty\n"},
    {"eval_returns_the_last_expression", "1\n2",
     "0 LoadConst r0, #0(1)\n"
     "1 Discard r0, 0  ; 1:1\n"
     "2 LoadConst r1, #1(2)\n"
     "3 Return r1\n"
     "4 ReturnEmpty\n",
     true},
    {"eval_of_a_loop_gives_empty", "while a {}",
     "0 LoadVar r0, a  ; 1:7\n"
     "1 JumpIfFalse r0, @3  ; 1:7\n"
     "2 Jump @0  ; 1:7\n"
     "3 LoadConst r1, #0(empty)\n"
     "4 Return r1\n"
     "5 ReturnEmpty\n",
     true},
    // In a value's place the loop lets go of its registers (the ones its
    // one statement keeps too) before the enclosing statement goes on.
    {"loop_as_a_value_lets_go_when_it_is_left", "x = for v in a { f(v) }",
     "0 LoadVar r0, a  ; 1:14\n"
     "1 IterInit r1, r0  ; 1:14\n"
     "2 IterNext -, v, r1, @8  ; 1:14\n"
     "3 LoadVar r2, f  ; 1:18\n"
     "4 LoadVar r3, v  ; 1:20\n"
     "5 Call [r3], r4, r2, drops  ; 1:19\n"
     "6 Discard r4, 0  ; 1:19\n"
     "7 Jump @2  ; 1:14\n"
     "8 LoadConst r5, #0(empty)\n"
     "9 Discard r0, 4  ; 1:14\n"
     "10 StoreVar x, r5  ; 1:1\n"
     "11 Discard r5, 0  ; 1:3\n"
     "12 ReturnEmpty\n"},
    {"eval_of_nothing", "",
     "0 LoadConst r0, #0(empty)\n"
     "1 Return r0\n"
     "2 ReturnEmpty\n",
     true},
    {"empty_program", "", "0 ReturnEmpty\n"},
};
// GoogleTest reads the table through this line alone. A table without one would add no tests, and
// its rows would go unchecked without any failure.
INSTANTIATE_TEST_SUITE_P(Statements, Shapes, ::testing::ValuesIn(kStatements),
                         [](const auto& info) { return std::string(info.param.name); });

// Every function is a chunk of its own, with registers, constants and instruction indexes starting
// at 0. `f0` is an index into the functions of the defining chunk: `g` is f0 inside `f`, while `h`
// is f1 outside. Parameter defaults appear in the header, not in the code. The last expression
// becomes the return value; after a closing loop or nested `fn` that `Return` carries the empty
// position `<unknown>:0:0`, which differs from having none. Class members are evaluated in source
// order, here r1 to r3, before `MakeClass` gathers them into r4, and a member without `pub` is
// listed as `priv`.
const ShapeCase kFunctions[] = {
    {"fn_statement_loads_and_stores_without_spans", "fn f(a, b = 2) { a + b }",
     "0 LoadFunction r0, f0\n"
     "1 StoreVar f, r0, discard r0\n"
     "2 ReturnEmpty\n"
     "function 0 f(a, b=2)\n"
     "  0 LoadVar r0, a  ; 1:18\n"
     "  1 LoadVar r1, b  ; 1:22\n"
     "  2 Binary r2, r0, r1, Plus  ; 1:20\n"
     "  3 Return r2  ; 1:20\n"
     "  4 ReturnEmpty\n"},
    {"empty_body_returns_empty", "fn f() {}",
     "0 LoadFunction r0, f0\n"
     "1 StoreVar f, r0, discard r0\n"
     "2 ReturnEmpty\n"
     "function 0 f()\n"
     "  0 LoadConst r0, #0(empty)\n"
     "  1 Return r0\n"
     "  2 ReturnEmpty\n"},
    {"explicit_return_last", "f = () -> { return 3 }",
     "0 LoadFunction r0, f0\n"
     "1 StoreVar f, r0  ; 1:1\n"
     "2 Discard r0  ; 1:3\n"
     "3 ReturnEmpty\n"
     "function 0 ()\n"
     "  0 LoadConst r0, #0(3)\n"
     "  1 Return r0  ; 1:20\n"
     "  2 ReturnEmpty\n"},
    {"if_at_the_end_yields_the_branch", "fn f(x) { if x { 1 } }",
     "0 LoadFunction r0, f0\n"
     "1 StoreVar f, r0, discard r0\n"
     "2 ReturnEmpty\n"
     "function 0 f(x)\n"
     "  0 LoadVar r1, x  ; 1:14\n"
     "  1 JumpIfFalse r1, @5, discard r1  ; 1:14\n"
     "  2 LoadConst r2, #0(1)\n"
     "  3 Move r0, r2  ; 1:14\n"
     "  4 Jump @7\n"
     "  5 LoadConst r3, #1(empty)\n"
     "  6 Move r0, r3  ; 1:14\n"
     "  7 Return r0  ; 1:14\n"
     "  8 ReturnEmpty\n"},
    {"loop_at_the_end_yields_empty", "fn f() { loop { break } }",
     "0 LoadFunction r0, f0\n"
     "1 StoreVar f, r0, discard r0\n"
     "2 ReturnEmpty\n"
     "function 0 f()\n"
     "  0 Jump @2\n"
     "  1 Jump @0\n"
     "  2 LoadConst r0, #0(empty)\n"
     "  3 Return r0  ; <unknown>:0:0\n"
     "  4 ReturnEmpty\n"},
    {"functions_nest_in_the_defining_chunk", "fn f() { fn g() {} }\nfn h() {}",
     "0 LoadFunction r0, f0\n"
     "1 StoreVar f, r0, discard r0\n"
     "2 LoadFunction r1, f1\n"
     "3 StoreVar h, r1, discard r1\n"
     "4 ReturnEmpty\n"
     "function 0 f()\n"
     "  0 LoadFunction r0, f0\n"
     "  1 StoreVar g, r0\n"
     "  2 Return r0  ; <unknown>:0:0\n"
     "  3 ReturnEmpty\n"
     "  function 0 g()\n"
     "    0 LoadConst r0, #0(empty)\n"
     "    1 Return r0\n"
     "    2 ReturnEmpty\n"
     "function 1 h()\n"
     "  0 LoadConst r0, #0(empty)\n"
     "  1 Return r0\n"
     "  2 ReturnEmpty\n"},
    {"class_members_in_order_values_before_names", "class P { pub a: f()\n m() { 1 }\n b\n}",
     "0 LoadVar r0, f  ; 1:18\n"
     "1 Call [], r1, r0  ; 1:19\n"
     "2 LoadFunction r2, f0\n"
     "3 LoadConst r3, #0(empty)\n"
     "4 MakeClass [a: r1 pub, m: r2 priv, b: r3 priv], r4, P\n"
     "5 DefineConst P, r4, discard r0, 5\n"
     "6 ReturnEmpty\n"
     "function 0 m()\n"
     "  0 LoadConst r0, #0(1)\n"
     "  1 Return r0  ; 2:8\n"
     "  2 ReturnEmpty\n"},
};
// The listing includes nested functions, so a row here fails for a change inside any of its
// functions as well as in the code around them.
INSTANTIATE_TEST_SUITE_P(Functions, Shapes, ::testing::ValuesIn(kFunctions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx
