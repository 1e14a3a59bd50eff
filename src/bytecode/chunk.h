#pragma once
// The compiled form of QX code: a Chunk is one program or function body.
//
// Instruction representation
//   `Instr` is a fixed 20-byte record: the opcode, two small byte operands
//   (`x`, `y`) and four 32-bit operands (`a`, `b`, `c`, `d`). Operands keep the
//   stored order of the instruction table: the first non-byte operand is `a`,
//   the next `b`, and so on; byte-sized operands (operator, delta, flags) live
//   in `x`/`y`. Variable-length operand lists (call arguments, array items,
//   object entries, class members, destructured names, imported names) are
//   stored out of line in `Chunk::lists`, a flat vector of u32; the
//   instruction holds the list's start index and its count (`ListRef`).
//
//   opcode               x          y        a          b          c        d
//   LoadConst            -          -        dst        const      -        -
//   RenderTemplate       -          -        dst        src        -        -
//   Move                 -          -        dst        src        -        -
//   LoadVar              -          -        dst        sym        -        -
//   StoreVar             -          -        sym        src        -        -
//   DefineConst          -          -        sym        src        -        -
//   Destructure          -          -        list.start list.count src      -
//                        lists: count syms, then count flags (1 = define as a constant)
//   Binary               op         -        dst        a          b        -
//                        op is the TokenKind number of the operator
//   IncDec               delta      -        dst        src        -        -
//                        delta is a signed byte (+1 or -1), see `Instr::delta()`
//   Not, BitNot          -          -        dst        src        -        -
//   NewArray             -          -        list.start list.count dst      -
//                        lists: count item registers
//   NewObject            -          -        list.start list.count dst      -
//                        lists: count (sym, register) pairs, flattened
//   GetMember            -          -        dst        obj        key      -
//   SetMember            -          -        obj        key        val      -
//   LoadFunction         -          -        dst        func       -        -
//   MakeClass            -          -        list.start list.count dst      name sym
//                        lists: count (sym, register, public) triples, flattened
//   IterInit             -          -        dst        src        -        -
//   CountIterInit        has_step   -        step       dst        count    -
//   RangeIterInit        has_end    -        end        dst        start    step
//   IterNext             has_key    has_val  key_sym    val_sym    iter     exit
//   IterNextDestructure  -          -        list.start list.count iter     exit
//                        lists: count syms
//   Import               -          -        list.start list.count module   released
//                        lists: count syms; empties the `released` registers
//                        up to and including module
//   Call                 drops      -        list.start list.count dst      callee
//                        lists: count argument registers
//                        drops 1: the result is dropped, dst is not written
//   Jump                 -          -        target     -          -        -
//   JumpIfFalse/True     -          -        cond       target     -        -
//   JumpIfNullish        -          -        val        target     -        -
//   TryBegin             -          -        catch      catch_sym  -        -
//   TryEnd               -          -        -          -          -        -
//   Print                newline    -        src        -          -        -
//   Discard              -          -        first      count      -        -
//                        empties registers first .. first + count - 1
//   Return/Throw         -          -        src        -          -        -
//   ReturnEmpty          -          -        -          -          -        -
//
//   An operand marked "-" is 0. `Instr::target()` / `set_target()` address the
//   jump-like target wherever the opcode keeps it.
//
// Spans
//   `spans` has one entry per instruction. An entry is a compact `SpanRef`
//   (file index into `span_files` + 1, or 0 for no span; line; column) so that
//   emitting and running an instruction never copies a path. `Chunk::span(i)`
//   gives the full `InstrSpan`.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "value/rc.h"
#include "value/value.h"

namespace qx {

enum class Opcode : uint8_t {
  LoadConst,            // 0
  RenderTemplate,       // 1
  Move,                 // 2
  LoadVar,              // 3
  StoreVar,             // 4
  DefineConst,          // 5
  Destructure,          // 6
  Binary,               // 7
  IncDec,               // 8
  Not,                  // 9
  BitNot,               // 10
  NewArray,             // 11
  NewObject,            // 12
  GetMember,            // 13
  SetMember,            // 14
  LoadFunction,         // 15
  MakeClass,            // 16
  IterInit,             // 17
  CountIterInit,        // 18
  RangeIterInit,        // 19
  IterNext,             // 20
  IterNextDestructure,  // 21
  Import,               // 22
  Call,                 // 23
  Jump,                 // 24
  JumpIfFalse,          // 25
  JumpIfTrue,           // 26
  JumpIfNullish,        // 27
  TryBegin,             // 28
  TryEnd,               // 29
  Print,                // 30
  Discard,              // 31
  Return,               // 32
  Throw,                // 33
  ReturnEmpty,          // 34
};
inline constexpr size_t kOpcodeCount = 35;

// "LoadConst", "Move", ...; "Unknown" for a value outside the enum.
std::string_view opcode_name(Opcode op);

// A variable-length operand list: `count` items starting at `lists[start]`
// (an item is 1, 2 or 3 u32 words depending on the opcode, see the table).
struct ListRef {
  uint32_t start = 0;
  uint32_t count = 0;
};

struct Instr {
  Opcode op = Opcode::ReturnEmpty;
  uint8_t x = 0;
  uint8_t y = 0;
  uint8_t reserved = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  uint32_t d = 0;

  // ---- builders, operands in the stored order --------------------------
  static Instr load_const(uint32_t dst, uint32_t k) { return make(Opcode::LoadConst, dst, k); }
  static Instr render_template(uint32_t dst, uint32_t src) { return make(Opcode::RenderTemplate, dst, src); }
  static Instr move(uint32_t dst, uint32_t src) { return make(Opcode::Move, dst, src); }
  static Instr load_var(uint32_t dst, uint32_t sym) { return make(Opcode::LoadVar, dst, sym); }
  static Instr store_var(uint32_t sym, uint32_t src) { return make(Opcode::StoreVar, sym, src); }
  static Instr define_const(uint32_t sym, uint32_t src) { return make(Opcode::DefineConst, sym, src); }
  // `names` lists `count` syms followed by `count` flags.
  static Instr destructure(ListRef names, uint32_t src) {
    return make(Opcode::Destructure, names.start, names.count, src);
  }
  static Instr binary(uint32_t dst, uint32_t lhs, uint32_t rhs, uint8_t token_kind) {
    Instr i = make(Opcode::Binary, dst, lhs, rhs);
    i.x = token_kind;
    return i;
  }
  static Instr inc_dec(uint32_t dst, uint32_t src, int8_t delta) {
    Instr i = make(Opcode::IncDec, dst, src);
    i.x = static_cast<uint8_t>(delta);
    return i;
  }
  static Instr not_(uint32_t dst, uint32_t src) { return make(Opcode::Not, dst, src); }
  static Instr bit_not(uint32_t dst, uint32_t src) { return make(Opcode::BitNot, dst, src); }
  static Instr new_array(ListRef items, uint32_t dst) { return make(Opcode::NewArray, items.start, items.count, dst); }
  static Instr new_object(ListRef entries, uint32_t dst) {
    return make(Opcode::NewObject, entries.start, entries.count, dst);
  }
  static Instr get_member(uint32_t dst, uint32_t obj, uint32_t key) { return make(Opcode::GetMember, dst, obj, key); }
  static Instr set_member(uint32_t obj, uint32_t key, uint32_t val) { return make(Opcode::SetMember, obj, key, val); }
  static Instr load_function(uint32_t dst, uint32_t func) { return make(Opcode::LoadFunction, dst, func); }
  static Instr make_class(ListRef members, uint32_t dst, uint32_t name_sym) {
    return make(Opcode::MakeClass, members.start, members.count, dst, name_sym);
  }
  static Instr iter_init(uint32_t dst, uint32_t src) { return make(Opcode::IterInit, dst, src); }
  static Instr count_iter_init(bool has_step, uint32_t step, uint32_t dst, uint32_t count) {
    Instr i = make(Opcode::CountIterInit, step, dst, count);
    i.x = has_step ? 1 : 0;
    return i;
  }
  static Instr range_iter_init(bool has_end, uint32_t end, uint32_t dst, uint32_t start, uint32_t step) {
    Instr i = make(Opcode::RangeIterInit, end, dst, start, step);
    i.x = has_end ? 1 : 0;
    return i;
  }
  static Instr iter_next(bool has_key, uint32_t key_sym, bool has_val, uint32_t val_sym, uint32_t iter,
                         uint32_t exit) {
    Instr i = make(Opcode::IterNext, key_sym, val_sym, iter, exit);
    i.x = has_key ? 1 : 0;
    i.y = has_val ? 1 : 0;
    return i;
  }
  static Instr iter_next_destructure(ListRef syms, uint32_t iter, uint32_t exit) {
    return make(Opcode::IterNextDestructure, syms.start, syms.count, iter, exit);
  }
  static Instr import(ListRef syms, uint32_t module) { return make(Opcode::Import, syms.start, syms.count, module); }
  // Call's `x` when its statement reads nothing of its result.
  static constexpr uint8_t kCallDropsResult = 1;
  static Instr call(ListRef args, uint32_t dst, uint32_t callee) {
    return make(Opcode::Call, args.start, args.count, dst, callee);
  }
  static Instr jump(uint32_t target) { return make(Opcode::Jump, target); }
  static Instr jump_if_false(uint32_t cond, uint32_t target) { return make(Opcode::JumpIfFalse, cond, target); }
  static Instr jump_if_true(uint32_t cond, uint32_t target) { return make(Opcode::JumpIfTrue, cond, target); }
  static Instr jump_if_nullish(uint32_t val, uint32_t target) { return make(Opcode::JumpIfNullish, val, target); }
  static Instr try_begin(uint32_t catch_target, uint32_t catch_sym) {
    return make(Opcode::TryBegin, catch_target, catch_sym);
  }
  static Instr try_end() { return make(Opcode::TryEnd); }
  static Instr print(uint32_t src, bool newline) {
    Instr i = make(Opcode::Print, src);
    i.x = newline ? 1 : 0;
    return i;
  }
  // Empties `count` registers from `first` (0: none).
  static Instr discard(uint32_t first, uint32_t count) { return make(Opcode::Discard, first, count); }
  static Instr return_(uint32_t src) { return make(Opcode::Return, src); }
  static Instr throw_(uint32_t src) { return make(Opcode::Throw, src); }
  static Instr return_empty() { return make(Opcode::ReturnEmpty); }

  // ---- readers ------------------------------------------------------------
  ListRef list() const { return {a, b}; }  // list-carrying opcodes only
  uint8_t binary_op() const { return x; }  // Binary: a TokenKind number
  int8_t delta() const { return static_cast<int8_t>(x); }  // IncDec

  // Whether this opcode carries an instruction target, and which one.
  bool has_target() const;
  uint32_t target() const;  // 0 for an opcode without a target
  void set_target(uint32_t t);

  friend bool operator==(const Instr&, const Instr&) = default;

 private:
  static Instr make(Opcode op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    Instr i;
    i.op = op;
    i.a = a;
    i.b = b;
    i.c = c;
    i.d = d;
    return i;
  }
};
static_assert(sizeof(Instr) == 20, "Instr stays a compact 20-byte record");

// The source position of one instruction. `file` "<unknown>" with line and
// column 0 marks a position the compiler could not attribute.
struct InstrSpan {
  std::string file;
  uint64_t line = 0;
  uint64_t column = 0;
  friend bool operator==(const InstrSpan&, const InstrSpan&) = default;
};

// Stored form of a span; `file` 0 means the instruction has none.
struct SpanRef {
  uint32_t file = 0;  // index into Chunk::span_files, plus one
  uint64_t line = 0;
  uint64_t column = 0;
  bool present() const { return file != 0; }
};

class SymbolTable {
 public:
  // The name's number, appending it when new (first name 0, next new one 1, ...).
  uint32_t intern(std::string_view name);
  // The name's number when present; never adds.
  std::optional<uint32_t> index_of(std::string_view name) const;
  size_t size() const { return names.size(); }
  const std::string& name(uint32_t sym) const { return names[sym]; }
  bool contains(uint32_t sym) const { return sym < names.size(); }
  // The number of `this`, kept at interning so method calls need no hash.
  std::optional<uint32_t> this_symbol() const {
    if (this_sym_ == kNoSymbol) return std::nullopt;
    return this_sym_;
  }
  bool is_this(uint32_t sym) const { return sym == this_sym_; }
  // Slots of the hash index (its free slots plus its entries).
  size_t index_capacity() const;

  std::vector<std::string> names;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_;
  static constexpr uint32_t kNoSymbol = UINT32_MAX;
  uint32_t this_sym_ = kNoSymbol;
};

struct FunctionEntry;

// A Chunk is reference-counted so function, closure and class values can
// share the program they came from (Value::program_function takes it as
// Rc<RcObject>; rc_static_cast<Chunk> gets it back).
class Chunk : public RcObject {
 public:
  Chunk();  // empty texts, tables and code; register_count 0
  static Rc<Chunk> create() { return make_rc<Chunk>(); }

  std::string source_path;  // every '\' replaced by '/'; may be empty
  std::string base_dir;     // display form of the base directory
  std::vector<Value> constants;
  SymbolTable symbols;
  std::vector<Instr> code;
  std::vector<uint32_t> lists;  // out-of-line operand lists, see the file comment
  std::vector<SpanRef> spans;   // one per instruction
  std::vector<std::string> span_files;
  std::vector<FunctionEntry> functions;
  std::vector<uint8_t> declared;  // by symbol; beyond the end counts as 0
  uint32_t register_count = 0;

  // Whether the code passed the VM's one-time operand check, so it may run
  // without per-operand checks: 0 while unchecked, else the code size and
  // register count it was checked at, shifted, | 1 well formed or | 2 not.
  // Atomic because a program may be shared by machines on other threads;
  // a copy starts unchecked.
  struct CodeCheck {
    std::atomic<uint64_t> word{0};
    CodeCheck() = default;
    CodeCheck(const CodeCheck&) noexcept {}
    CodeCheck& operator=(const CodeCheck&) noexcept {
      word.store(0, std::memory_order_relaxed);
      return *this;
    }
  };
  mutable CodeCheck code_check;

  // ---- instructions --------------------------------------------------------
  // Appends an instruction and its span (none, or file/line/column).
  size_t push(const Instr& instr);
  size_t push(const Instr& instr, std::string_view file, uint64_t line, uint64_t column);
  size_t push(const Instr& instr, const std::optional<InstrSpan>& span);

  // Appends an operand list and returns its reference (count = items.size() / words_per_item).
  ListRef add_list(std::span<const uint32_t> words, uint32_t words_per_item = 1);
  std::span<const uint32_t> list_words(ListRef ref, uint32_t words_per_item = 1) const {
    return {lists.data() + ref.start, static_cast<size_t>(ref.count) * words_per_item};
  }
  // Words of the list of `instr` (per item: 1 word, NewObject 2, MakeClass 3,
  // Destructure: the syms then the flags).
  std::span<const uint32_t> list_of(const Instr& instr) const;

  // ---- spans ----------------------------------------------------------------
  std::optional<InstrSpan> span(size_t index) const;
  const std::string& span_file(const SpanRef& ref) const { return span_files[ref.file - 1]; }

  // ---- declarations ---------------------------------------------------------
  void mark_declared(uint32_t sym);
  bool is_declared(uint32_t sym) const { return sym < declared.size() && declared[sym] != 0; }

  // Memory estimate in bytes, saturating at UINT64_MAX.
  uint64_t estimated_size() const;
  // An independent copy: lists, tables and nested chunks are copied; constants
  // are copied as values (containers they hold stay shared).
  Rc<Chunk> deep_clone() const;

 private:
  uint32_t intern_span_file(std::string_view file);
  uint32_t last_span_file_ = 0;
};

struct Param {
  std::optional<Value> default_;  // the constant default, absent when none
  uint32_t symbol = 0;            // the parameter's symbol in the nested chunk
};

struct FunctionEntry {
  std::string name;  // empty for an anonymous function
  std::vector<Param> params;
  Rc<Chunk> chunk;   // owned by the entry; never null in a finished chunk
};

// Makes the value layer's size estimate of function values use
// Chunk::estimated_size. Idempotent; also done at static initialisation.
void register_chunk_value_hooks();

}  // namespace qx
