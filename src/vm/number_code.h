#pragma once
// Internal to the call path: the frameless form of a function whose body
// only computes with numbers (`fn fib(n) { ... }`, `fn sq(x) { return x * x }`).
//
// Such a body reads its parameters, locals and constants, combines them
// with the number cases of Binary and Not, jumps forward on them, calls
// global functions of the same kind and returns; a method's body may also
// read and write fields of `this` that hold numbers. Field writes are kept
// aside and made when the call returns, in order. None of that is seen
// outside the call until it returns, so the call runs without a frame of
// the machine, and at the first step it has no number case for (an operand
// that is not a number, an instruction it does not translate, a changed
// global, a limit) it gives up: the call then runs in a frame from the
// start, which nothing done here can have changed.
#include <cstdint>
#include <vector>

#include "bytecode/chunk.h"
#include "value/rc.h"
#include "value/value.h"

namespace qx {

class Vm;

struct NumberCode final : RcObject {
  // Slots of a frame: the variables (parameters and locals), then the
  // constants, then the registers whose values are kept.
  static constexpr uint32_t kMaxSlots = 32;
  static constexpr uint32_t kMaxParams = 8;

  // Fields of `this` one body may name, and writes one call may keep aside.
  static constexpr uint32_t kMaxFieldWrites = 8;

  enum class Op : uint8_t {
    Copy, Binary, Not, Jump, JumpIfFalse, JumpIfTrue, Global, Call, GetField, SetField,
    // `this.k = this.k op b` in one step: the field's value op slot `b`
    // into `dst`, and a write of that to the field.
    UpdateField,
    Return,
    // A comparison and the conditional jump on its result in one step: the
    // result is written to `dst` and the jump to `x` taken when it equals
    // `y` (0 for JumpIfFalse, 1 for JumpIfTrue). One per comparison operator,
    // so that an Int pair is compared and branched on without a second
    // dispatch or a reload of the result.
    LessJump, LessEqualJump, GreaterJump, GreaterEqualJump, EqualJump, NotEqualJump, StrictEqualJump,
    StrictNotEqualJump,
    // Binary of these operators.
    Add, Subtract, Multiply,
    Stop
  };
  struct Step {
    Op op = Op::Stop;
    uint8_t tok = 0;     // Binary: the operator's TokenKind
    uint8_t int_op = 0;  // Binary: its IntOp
    uint16_t dst = 0;    // the slot written
    uint16_t a = 0;      // operand slots
    uint16_t b = 0;
    uint16_t count = 0;  // Call: the argument count
    // Jump* and the comparisons' jumps: the target step. Global: the global slot. Call: the link, and
    // in `y` the first of its argument slots in `args`. GetField, SetField,
    // UpdateField: the key in `keys`. Return: the instruction's position.
    uint32_t x = 0;
    uint32_t y = 0;
  };
  // A call of a global function: it runs this way while the global still
  // holds the function it held when translated.
  struct Link {
    uint32_t global = 0;
    Rc<Chunk> program;  // the function's program, held so that its address stays its own
    uint32_t index = 0;
    // The callee's translation: held when made for this call; else this
    // one or one that holds it (a call of itself, of a caller).
    const NumberCode* code = nullptr;
    Rc<NumberCode> held;
  };

  std::vector<Step> steps;
  std::vector<uint16_t> args;
  std::vector<Link> links;
  std::vector<Value> keys;  // String constants naming fields of `this`
  bool uses_this = false;
  // The first `initial.size()` slots as every call starts them: variables
  // Empty, then the constants.
  std::vector<Value> initial;
  std::vector<uint16_t> param_slots;  // per parameter, in order
  // Their sizes, read per call: a vector's size is a division.
  uint32_t nparams = 0;
  // The slots from the first one the arguments do not write: a call copies
  // `initial_count` values from `initial_from` (within `initial`) there.
  uint32_t first_initial = 0;
  uint32_t initial_count = 0;
  const Value* initial_from = nullptr;
  uint32_t nslots = 0;
  // The chunk translated, as it was: its owner may change its code between
  // runs, which moves, resizes or renumbers it.
  const Chunk* chunk = nullptr;
  const Instr* code = nullptr;
  const Instr* code_end = nullptr;
  uint32_t registers = 0;
  void translated_from(const Chunk& c) {
    chunk = &c;
    code = c.code.data();
    code_end = code + c.code.size();
    registers = c.register_count;
  }
  bool current(const Chunk& c) const {
    return chunk == &c && code == c.code.data() && code_end == c.code.data() + c.code.size() &&
           registers == c.register_count;
  }
  bool usable = false;
  // Calls that gave up, against calls made: a function that keeps giving
  // up stops being tried.
  uint32_t entries = 0;
  uint32_t gave_up = 0;
};

// What a method call of the plain loop's translation found last time: the
// receiver's program and the method's function value, and the callee and
// its translation they led to, all held, so that no address can come back
// as another's.
struct FramelessSite final : RcObject {
  uint64_t function[2] = {};
  Rc<RcObject> program;
  Rc<Chunk> callee;
  Rc<NumberCode> code;
};

// The translation of `entry`'s body kept in `slot` (made, or made again
// when its chunk's code changed); one that is not usable when the body does
// not compute with numbers alone.
NumberCode& number_code_for(Vm& vm, Rc<RcObject>& slot, const FunctionEntry& entry);

// Whether the other functions that `code` calls are still as translated;
// nothing changes them while a call of it runs.
bool number_links_current(const NumberCode& code);

// Whether every global that `code` calls, itself or through the functions it
// calls, still holds the function it held when translated. Nothing a run of
// such code does can store a global, so a run checked by this at its start
// calls them without asking again.
bool number_links_hold(const Vm& vm, const NumberCode& code);

// The same, inline once made, for a caller that empties `slot` itself
// whenever the chunk's code changes (the call path does, with its check of
// the code). A translation whose callees changed has no code and is made
// again.
inline NumberCode& number_code_of(Vm& vm, Rc<RcObject>& slot, const FunctionEntry& entry) {
  auto* code = static_cast<NumberCode*>(slot.get());
  if (code && code->code) [[likely]]
    return *code;
  return number_code_for(vm, slot, entry);
}

}  // namespace qx
