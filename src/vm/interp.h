#pragma once
// Internal to the instruction loop: the out-of-line halves of instructions
// whose fast path is written inline in interpreter.cpp, and the internal
// call path of script functions. Not for other subsystems; they go through
// the public Vm interface.
//
// Calling convention: a helper returns true on success and writes its result
// through an out parameter; on failure it parks the error in `Vm::fault_`
// and returns false. Keeping VmError out of the frames of the recursive path
// (loop -> call -> invoke -> loop) keeps a script call level small on the
// native stack.
#include <array>
#include <new>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytecode/chunk.h"
#include "lexer/token.h"
#include "value/result.h"
#include "value/value.h"
#include "vm/vm.h"

namespace qx {

struct NumberCode;
struct FramelessSite;

struct Vm::Interp {
  // The arguments of a call: registers of the calling frame named by an
  // operand list, or a plain list of values.
  struct Args {
    const Value* regs = nullptr;
    const uint32_t* index = nullptr;
    const Value* values = nullptr;
    size_t count = 0;
    const Value& operator[](size_t i) const { return values ? values[i] : regs[index[i]]; }
  };

  // Error builders. Never inlined: the error and its texts are built in the
  // builder's own frame, so the hot frames that call them stay small.
  [[gnu::cold, gnu::noinline]] static bool fail(Vm& vm, VmError e);
  // A runtime error at the current position.
  [[gnu::cold, gnu::noinline]] static bool fail_at(Vm& vm, uint64_t pc, const char* message);

  // ---- malformed-chunk errors (no span, no function) -------------------------
  [[gnu::cold, gnu::noinline]] static bool read_oob(Vm& vm, uint64_t pc, uint64_t r);
  [[gnu::cold, gnu::noinline]] static bool write_oob(Vm& vm, uint64_t pc, uint64_t r);
  [[gnu::cold, gnu::noinline]] static bool bad_symbol(Vm& vm, uint64_t pc, uint64_t sym);
  [[gnu::cold, gnu::noinline]] static bool bad_list(Vm& vm, uint64_t pc);
  [[gnu::cold, gnu::noinline]] static bool unsupported_instruction(Vm& vm, uint64_t pc, Opcode op);

  // ---- the call of a chunk (interpreter.cpp) ------------------------------------
  // What a call of a chunk (not of a function entry) starts with.
  struct CallSetup {
    bool variables = false;            // the code has a variable table (a function body)
    const CellTable* cells = nullptr;  // cells shared with the call from the start
  };
  // Frame set-up, the loop, frame release. `program_ref` may be null.
  [[gnu::always_inline]] static inline bool enter_frame(Vm& vm, const Chunk& chunk, const CallSetup& setup,
                                                        std::optional<std::string_view> function_name,
                                                        const Rc<Chunk>* program_ref, CallOutcome& out);
  // The end of a call whose frame `enter_frame` or `run_script` built: its
  // cells (when a variable got one), both blocks, the depth, the running
  // function's name and the module.
  [[gnu::always_inline]] static inline void leave_frame(Vm& vm, const CallFrame& frame, size_t nwords, size_t nvalues,
                                                        std::string_view saved_function, bool pushed);
  [[gnu::always_inline]] static inline bool run(Vm& vm, const Chunk& chunk, CallFrame& frame, CallOutcome& out);
  // The loop itself; without kChecked for code known to be well formed.
  template <bool kChecked>
  static bool run_code(Vm& vm, const Chunk& chunk, CallFrame& frame, CallOutcome& out);
  // From `pc` of well-formed code in a call with a variable table, runs the
  // instructions that need no call and cannot fail (plain_loop.cpp); answers
  // the position of the first one it leaves to the loop above, none of whose
  // work it has done. `pc` is a loop's head and `edge` its backward jump.
  // `kBudgeted`: backward jumps spend steps of the run's budget.
  template <bool kBudgeted>
  static uint64_t run_plain(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, uint64_t edge);
  // The body of `invoke`, folded into its callers inside the loop's file.
  [[gnu::always_inline]] static inline bool invoke_script(Vm& vm, const Chunk& program, uint64_t func,
                                                          const Args& args, const Value* this_value,
                                                          const CellTable* captures, uint64_t instruction,
                                                          Value& out);
  // The call of the function translated as `code` with `argv` (an argument
  // per parameter) and receiver `self` (may be null) without a frame
  // (number_code.h): true, its field writes made, with its result in
  // `outcome` and the current position where the frame's run would leave it
  // (`callee`'s Return); false, with nothing changed, when the call must run
  // in a frame.
  // `tentative`: a call that gives up is tried again by the caller's frame
  // path, which counts it.
  static bool run_number(Vm& vm, NumberCode& code, const Value* const* argv, InstanceCell* self,
                         const Chunk& callee, CallOutcome& outcome, bool tentative = false);
  // The Call `in` at `pc` of a bound method of an instance whose function
  // runs without a frame, for the plain loop's translation: true with the
  // effects of the loop's Call; false, with nothing done, for any other
  // call or when the callee gives up. `field`: the receiver's field that
  // the method's name finds, when the caller has just looked it up; `site`:
  // the call site's memory of its last callee.
  static bool frameless_method_call(Vm& vm, const Chunk& chunk, CallFrame& frame, const Instr& in, uint64_t pc,
                                    const Member* field, FramelessSite& site);
  // The body of both: `result` is raw storage, written on success.
  [[gnu::always_inline]] static inline bool number_call(Vm& vm, NumberCode& code, const Value* const* argv,
                                                        InstanceCell* self, const Chunk& callee, Value& result,
                                                        bool tentative);
  // Puts the chunk's module on top of the module stack; true when pushed.
  [[gnu::always_inline]] static inline bool enter_module(Vm& vm, const Chunk& chunk, SlotCache* cache);

  // Instructions kept out of the loop's frame. `call` advances pc itself and
  // answers -1 on error, 1 when `exit` was called, else 0.
  static bool new_array(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Instr& in);
  // Without kChecked for code that passed the one-time check.
  template <bool kChecked>
  static int call(Vm& vm, const Chunk& chunk, CallFrame& frame, const Instr& in, uint64_t& pc);
  // The Call of script function `func` of `program` from code that passed the
  // one-time check; the same results as `call`.
  static int call_plain(Vm& vm, const Chunk& chunk, CallFrame& frame, const Instr& in, uint64_t& pc,
                        const Chunk& program, uint64_t func);
  // The Call of a bound method from code that passed the one-time check, the
  // same results as `call`: of an instance (`c.add(v)`), of anything else
  // (`a.push(x)`). Two functions, so that the second costs none of the
  // first's frame set-up.
  static int call_held_method(Vm& vm, const Chunk& chunk, CallFrame& frame, const Instr& in, uint64_t& pc);
  static int call_other_bound(Vm& vm, const Chunk& chunk, CallFrame& frame, const Instr& in, uint64_t& pc);
  // The frame of such a call run to its outcome (`this_value`: a method's receiver).
  [[gnu::always_inline]] static inline bool enter_plain(Vm& vm, const Chunk& chunk, const CallFrame& frame,
                                                      const Instr& in, uint64_t pc, const Chunk& program,
                                                      uint64_t func, const Value* this_value, CallOutcome& outcome);
  // The call of a script function: frame, cells, parameters and `this`, the
  // loop, release. `arg(i)` is argument i of `nargs`; `error_pc` the position
  // of the limit errors. `passed`: the caller's chunk when it runs unchecked
  // (it passed the one-time check), with the frame running it, whose global
  // slots a call of the same chunk shares.
  struct PassedCaller {  // value-initialised (both null) when not given
    const Chunk* chunk;
    const CallFrame* frame;
  };
  template <class ArgAt>
  [[gnu::always_inline]] static inline bool run_script(Vm& vm, const FunctionEntry& entry, size_t nargs, ArgAt arg,
                                                       const Value* this_value, const CellTable* captures,
                                                       uint64_t error_pc, CallOutcome& outcome,
                                                       PassedCaller passed = {});
  // An error carrying a thrown value, parked by a failed instruction, goes to
  // the frame's innermost handler: true with pc at its target; false leaves
  // the error (or the catch store's) parked.
  [[gnu::cold, gnu::noinline]] static bool catch_fault(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t& pc);
  // The result of a call into its register, or a thrown error routed to a handler.
  [[gnu::always_inline]] static inline int finish_call(Vm& vm, const Chunk& chunk, CallFrame& frame, const Instr& in, uint64_t& pc, bool ok,
                         Value& result);

  // ---- operators (operators.cpp) -----------------------------------------------
  static bool binary(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc, const Instr& in, Value& out);
  static bool inc_dec(Vm& vm, uint64_t pc, const Value& v, int8_t delta, Value& out);
  static bool bit_not(Vm& vm, uint64_t pc, const Value& v, Value& out);

  // ---- variables (variables.cpp) --------------------------------------------------
  // A frame's global slot cache holds slot + 1, with this bit set when the
  // chunk does not declare the symbol: a function's read of such a symbol
  // without a cell is a global read, which the loop then does without asking
  // the chunk again. (The chunk's declarations never change while it runs.)
  static constexpr uint32_t kUndeclaredSlot = 0x80000000u;
  // Symbol `sym` of the running chunk as a global slot, cached in the frame.
  static uint32_t slot_of(Vm& vm, const Chunk& chunk, CallFrame& frame, uint32_t sym) {
    if (frame.global_slots) [[likely]] {
      const uint32_t s = frame.global_slots[sym];
      if (s != 0) [[likely]]
        return (s & ~kUndeclaredSlot) - 1;
    }
    return resolve_slot(vm, chunk, frame, sym);
  }
  static uint32_t resolve_slot(Vm& vm, const Chunk& chunk, CallFrame& frame, uint32_t sym);
  // A read of a name with no global: the built-in of the name, else Empty.
  static bool read_builtin(GlobalTable::Slot& s, Value& out);
  static bool assign(Vm& vm, const Chunk& chunk, CallFrame& frame, uint32_t sym, const Value& value, uint64_t pc);
  static bool define_constant(Vm& vm, const Chunk& chunk, CallFrame& frame, uint32_t sym, const Value& value,
                              uint64_t pc);
  // The checked store of catch and loop variables into the frame.
  static bool store_checked(Vm& vm, const Chunk& chunk, CallFrame& frame, uint32_t sym, Value value, uint64_t pc);
  // The frame's program reference, made from the running chunk on first need.
  static const Rc<Chunk>& program_ref(const Chunk& chunk, CallFrame& frame);

  // ---- data (members.cpp) -------------------------------------------------------------
  static bool new_object(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc, const Instr& in, Value& out);
  static bool get_member(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc, const Instr& in, Value& out);
  static bool refill_released_method(const Chunk& chunk, const CallFrame& frame, const Instr& in, Value& out);
  static bool set_member(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc, const Instr& in);
  [[gnu::noinline]] static bool set_member_general(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc,
                                                   const Instr& in);
  static bool load_function(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Instr& in, Value& out);
  // Whether register r was read from the variable `this`.
  static bool read_from_this(const Chunk& chunk, const CallFrame& frame, uint32_t r);

  // ---- structured instructions (structured.cpp) ------------------------------------
  static bool iter_init(Vm& vm, uint64_t pc, const Value& src, Value& out);
  static bool count_iter_init(Vm& vm, uint64_t pc, const Value& count, const Value* step, Value& out);
  static bool range_iter_init(Vm& vm, uint64_t pc, const Value& start, const Value* end, const Value& step,
                              Value& out);
  // One step of a loop's iterator: 1 a pair, 0 the end, -1 an error (parked).
  static int iter_step(Vm& vm, uint64_t pc, const Value& iter, Value& key, Value& value);
  static bool make_class(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Instr& in, Value& out);
  static bool import(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Instr& in);
  static bool bind_use_import(Vm& vm, const Chunk& chunk, CallFrame& frame, std::string_view name,
                              const Value& value, uint64_t pc);
  static bool destructure(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Instr& in);
  // `flags`: per-name constant flags, or null for none.
  static bool destructure_assign(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Value& source,
                                 const uint32_t* syms, const uint32_t* flags, uint32_t count);
  static bool render_template(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Value& src,
                              Value& out);

  // ---- calls (call.cpp) -------------------------------------------------------------------
  // The general call (the Call instruction, `call`): every callee kind.
  static bool call_value(Vm& vm, const Chunk& program, const Value& callee, const Args& args, uint64_t instruction,
                         Value& out);
  // The call of a bound method: a script method of an instance runs with the
  // arguments left in the caller's registers; other receivers go to `Vm::call_method`.
  static bool call_bound(Vm& vm, const Chunk& program, const BoundMethodCell& m, const Args& args,
                         uint64_t instruction, Value& out);
  // The callback call: script functions and extension entries; any other callee gives Empty.
  static bool call_callback(Vm& vm, const Chunk& program, const Value& callee, const Args& args,
                            uint64_t instruction, Value& out);
  // Function number `func` of `program`; `captures`: a closure's cells.
  static bool invoke(Vm& vm, const Chunk& program, uint64_t func, const Args& args, const Value* this_value,
                     const CellTable* captures, uint64_t instruction, Value& out);
  // A callback that an array or object method calls once per element: what
  // every call of the same function would look up again (its entry, slot
  // cache, name, the cells its closure shares) is found once. `fn` holds the
  // function's program or closure for as long as the method runs.
  struct PreparedCallback {
    PreparedCallback() = default;
    // Holds blocks of the machine's stacks once called: never copied.
    PreparedCallback(const PreparedCallback&) = delete;
    PreparedCallback& operator=(const PreparedCallback&) = delete;
    Value fn;
    const FunctionEntry* entry = nullptr;
    Rc<SlotCache> cache;
    const CellTable* captures = nullptr;
    std::vector<uint32_t> shared;  // symbols whose cell the closure shares, in order
    std::string_view function_name;  // null: no function
    // The parameters' symbols when each is an unshared local in range: a call
    // with every argument present then just copies them in.
    std::vector<uint32_t> param_symbols;
    bool plain_params = false;
    bool well_formed = false;
    // One frame for every call: the calls run one after another, so the
    // blocks the first call takes stay taken, and each call leaves them as a
    // fresh push gives them (Values Empty, words zero) for the next one.
    // Given back by release_prepared, in stack order with every other call.
    uint32_t nreg = 0;
    size_t nvar = 0;
    size_t nwords = 0;
    Value* values = nullptr;  // null until the first call
    uint64_t* words = nullptr;
    CallFrame frame;
    // A body that only combines its parameters, the variables its closure
    // shares and constants with Binary operators, and returns the result
    // (`x -> x + k`, `(p, q) -> p - q`): while the operands are numbers it
    // runs without a frame. Nothing it does is seen before it returns, so
    // any other operand sends the call to the frame from the start.
    // No member initialisers: the optional below is value-initialised
    // (zeroed) when made, and a nested class with them is not yet
    // default-constructible where the enclosing class uses it.
    struct Expr {
      struct Step {
        uint16_t a;  // operand slots
        uint16_t b;
        uint16_t dst;  // index into `temps`
        uint8_t tok;
        uint8_t int_op;
      };
      std::vector<Step> steps;
      // Operand slots: the parameters, then the shared variables, read anew
      // per call; then the constants and `temps`, fixed.
      std::vector<const Value*> slots;
      std::vector<const VarCell*> cells;  // the shared variables, in slot order
      std::vector<Value> temps;           // scalars only
      uint16_t params;  // the parameter count, the first slots
      uint16_t result;  // slot of the returned value
      uint32_t return_pc;
    };
    std::optional<Expr> expr;
  };
  // False when `fn` is not a script function that such a call can run; the
  // general `call_callback` then takes it (and reports what is wrong).
  static bool prepare_callback(Vm& vm, const Chunk& program, const Value& fn, PreparedCallback& p);
  // The same call as `call_callback` of `p.fn`, results and errors included.
  static bool call_prepared(Vm& vm, PreparedCallback& p, std::span<const Value> args, uint64_t instruction,
                            Value& out);
  // Its run in the frame, once the call's limits are checked.
  [[gnu::noinline]] static bool call_prepared_frame(Vm& vm, PreparedCallback& p, std::span<const Value> args,
                                                    uint64_t instruction, Value& out);
  // Gives back the frame blocks of `p`; the owner calls it once, when the
  // method that made `p` is done.
  static void release_prepared(Vm& vm, PreparedCallback& p) noexcept;
  [[gnu::noinline]] static bool builtin(Vm& vm, const Chunk* program, std::string_view name,
                                        std::span<const Value> args, uint64_t instruction, Value& out);

  // ---- method dispatch (dispatch.cpp) -----------------------------------------------------
  // The method call on a class instance: the field `name` run with `this`
  // bound to the receiver, the arguments taken straight from `args`.
  // `field_hint`: where the caller's last call of this name found the field.
  static bool instance_method(Vm& vm, const Chunk& program, const Value& receiver, std::string_view name,
                              const Args& args, bool through_this, uint64_t instruction, Value& out,
                              uint32_t* field_hint = nullptr);
  // The same for a bound method whose cell the caller keeps alive for the
  // whole call (a register of the suspended calling frame holds it).
  static bool held_instance_method(Vm& vm, const Chunk& program, const BoundMethodCell& m, const Args& args,
                                   uint64_t instruction, Value& out);
};

// Dense numbers of the binary operators that have an inline Int case, by
// TokenKind number; 0 for every other operator.
enum IntOp : uint8_t {
  kIntOther, kIntPlus, kIntMinus, kIntMul, kIntDiv, kIntMod, kIntLt, kIntLe, kIntGt, kIntGe,
  kIntEq, kIntNe, kIntSeq, kIntSne, kIntAnd, kIntOr, kIntXor, kIntShl, kIntShr, kIntOpCount
};
constexpr std::array<uint8_t, 256> int_op_table() {
  std::array<uint8_t, 256> t{};
  const std::pair<TokenKind, IntOp> ops[] = {
      {TokenKind::Plus, kIntPlus},           {TokenKind::Minus, kIntMinus},
      {TokenKind::Multiply, kIntMul},        {TokenKind::Divide, kIntDiv},
      {TokenKind::Modulo, kIntMod},          {TokenKind::Less, kIntLt},
      {TokenKind::LessEqual, kIntLe},        {TokenKind::Greater, kIntGt},
      {TokenKind::GreaterEqual, kIntGe},     {TokenKind::Equal, kIntEq},
      {TokenKind::NotEqual, kIntNe},         {TokenKind::StrictEqual, kIntSeq},
      {TokenKind::StrictNotEqual, kIntSne},  {TokenKind::BitAnd, kIntAnd},
      {TokenKind::BitOr, kIntOr},            {TokenKind::Xor, kIntXor},
      {TokenKind::ShiftLeft, kIntShl},       {TokenKind::ShiftRight, kIntShr},
  };
  for (const auto& [kind, op] : ops) t[static_cast<uint8_t>(kind)] = op;
  return t;
}
inline constexpr std::array<uint8_t, 256> kIntOpOf = int_op_table();

// Int arithmetic of the Binary cases in two's complement, with no undefined overflow.
inline int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrap_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// Ints compare as doubles. Both within 2^53 of zero convert exactly, so
// comparing them as Ints gives the same answer without the conversions.
[[gnu::always_inline]] inline bool ints_exact_as_doubles(int64_t a, int64_t b) {
  constexpr uint64_t k = uint64_t{1} << 53;
  return ((static_cast<uint64_t>(a) + k) | (static_cast<uint64_t>(b) + k)) >> 54 == 0;
}

// Null, Empty, Int, Float and Bool own nothing: their 16 bytes are the whole
// value, so a register holding one may be overwritten without a release.
inline constexpr unsigned kFirstHeapKind = static_cast<unsigned>(Kind::String);
static_assert(static_cast<unsigned>(Kind::Null) < kFirstHeapKind && static_cast<unsigned>(Kind::Empty) < kFirstHeapKind &&
                  static_cast<unsigned>(Kind::Int) < kFirstHeapKind &&
                  static_cast<unsigned>(Kind::Float) < kFirstHeapKind &&
                  static_cast<unsigned>(Kind::Bool) < kFirstHeapKind,
              "the scalar kinds come first");
static_assert(!Value::has_heap_payload(Kind::Null) && !Value::has_heap_payload(Kind::Empty) &&
                  !Value::has_heap_payload(Kind::Int) && !Value::has_heap_payload(Kind::Float) &&
                  !Value::has_heap_payload(Kind::Bool),
              "the scalar kinds own nothing");
[[gnu::always_inline]] inline bool scalar(const Value& v) { return static_cast<unsigned>(v.kind()) < kFirstHeapKind; }

// Writes over a register or local that holds a scalar (nothing to release).
[[gnu::always_inline]] inline void set_int(Value& d, int64_t x) { ::new (static_cast<void*>(&d)) Value(Value::integer(x)); }
[[gnu::always_inline]] inline void set_float(Value& d, double x) {
  ::new (static_cast<void*>(&d)) Value(Value::floating(x));
}
[[gnu::always_inline]] inline void set_bool(Value& d, bool x) { ::new (static_cast<void*>(&d)) Value(Value::boolean(x)); }
// The two words of a scalar through general registers: a 16-byte vector
// copy between stores and loads of single words defeats store forwarding,
// and the next operation reads what this one wrote.
[[gnu::always_inline]] inline void set_words(Value& d, uint64_t w0, uint64_t w1) {
  __asm__("" : "+r"(w0), "+r"(w1));
  char* const p = reinterpret_cast<char*>(&d);
  std::memcpy(p, &w0, sizeof w0);
  std::memcpy(p + sizeof w0, &w1, sizeof w1);
}
[[gnu::always_inline]] inline void set_copy(Value& d, const Value& s) {
  uint64_t w0;
  uint64_t w1;
  const char* const p = reinterpret_cast<const char*>(&s);
  std::memcpy(&w0, p, sizeof w0);
  std::memcpy(&w1, p + sizeof w0, sizeof w1);
  set_words(d, w0, w1);
}

// The number operators on doubles, for the Float cases of the plain loops:
// the result is written over `d`, which holds a scalar. False, with `d` as
// it was, for an operator without a number case and for a division by zero.
[[gnu::always_inline]] inline bool float_binary(uint8_t op, double x, double y, bool both_float, Value& d) {
  switch (static_cast<TokenKind>(op)) {
    case TokenKind::Plus: set_float(d, x + y); return true;
    case TokenKind::Minus: set_float(d, x - y); return true;
    case TokenKind::Multiply: set_float(d, x * y); return true;
    case TokenKind::Divide:
      if (y == 0.0) return false;
      set_float(d, x / y);
      return true;
    case TokenKind::Less: set_bool(d, x < y); return true;
    case TokenKind::LessEqual: set_bool(d, x <= y); return true;
    case TokenKind::Greater: set_bool(d, x > y); return true;
    case TokenKind::GreaterEqual: set_bool(d, x >= y); return true;
    case TokenKind::Equal: set_bool(d, x == y); return true;
    case TokenKind::NotEqual: set_bool(d, !(x == y)); return true;
    // An Int never strictly equals a Float.
    case TokenKind::StrictEqual: set_bool(d, both_float && x == y); return true;
    case TokenKind::StrictNotEqual: set_bool(d, !(both_float && x == y)); return true;
    default: return false;
  }
}

// Bounds check of an operand list of `in` (`words` u32 words per item).
inline bool list_in_bounds(const Chunk& chunk, const Instr& in, uint64_t words) {
  return static_cast<uint64_t>(in.a) + static_cast<uint64_t>(in.b) * words <= chunk.lists.size();
}

}  // namespace qx
