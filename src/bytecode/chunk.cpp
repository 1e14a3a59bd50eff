/*
 * Implements the compiled program container: it appends instructions with their source positions,
 * numbers symbols, stores operand lists out of line, and estimates or copies a whole chunk. push
 * grows code and spans together, so one index serves both. Operand lists go in through add_list,
 * whose ListRef is placed in an instruction and later resolved by list_of. Functions hold nested
 * chunks, so the size estimate and the deep copy both recurse. A static initialiser also hands the
 * size estimate to the value layer.
 */
#include "bytecode/chunk.h"

#include <array>
#include <limits>

namespace qx {

namespace {

// Indexed by opcode number, so the order must match the enum. A missing name would still compile
// and leave an empty string at the end.
constexpr std::array<std::string_view, kOpcodeCount> kOpcodeNames = {
    "LoadConst",   "RenderTemplate", "Move",          "LoadVar",       "StoreVar",
    "DefineConst", "Destructure",    "Binary",        "IncDec",        "Not",
    "BitNot",      "NewArray",       "NewObject",     "GetMember",     "SetMember",
    "LoadFunction", "MakeClass",     "IterInit",      "CountIterInit", "RangeIterInit",
    "IterNext",    "IterNextDestructure", "Import",   "Call",          "Jump",
    "JumpIfFalse", "JumpIfTrue",     "JumpIfNullish", "TryBegin",      "TryEnd",
    "Print",       "Discard",        "Return",        "Throw",         "ReturnEmpty",
};

// Saturating arithmetic for the size estimate: the sum never wraps.
struct SatSum {
  uint64_t total = 0;
  void add(uint64_t v) {
    // Compares against the room left before adding, since a sum that had already wrapped could not
    // be recognised.
    total = v > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + v;
  }
  void add_mul(uint64_t unit, uint64_t count) {
    // The zero test guards the division. For unit 56 and count 2^61 the quotient is 7, and 56
    // exceeds it, so the total saturates instead of wrapping.
    if (count != 0 && unit > std::numeric_limits<uint64_t>::max() / count) {
      total = std::numeric_limits<uint64_t>::max();
      return;
    }
    add(unit * count);
  }
};

// The cast is unchecked: the object passed in must be a Chunk.
uint64_t chunk_size_hook(const RcObject& chunk) { return static_cast<const Chunk&>(chunk).estimated_size(); }

// Static registration: any program that links the bytecode library gets the
// hook before main runs.
const bool kHooksRegistered = (register_chunk_value_hooks(), true);

}  // namespace

void register_chunk_value_hooks() { value_hooks().chunk_estimated_size = &chunk_size_hook; }

std::string_view opcode_name(Opcode op) {
  auto i = static_cast<size_t>(op);
  return i < kOpcodeNames.size() ? kOpcodeNames[i] : std::string_view("Unknown");
}

// ---- Instr ----------------------------------------------------------------

bool Instr::has_target() const {
  switch (op) {
    case Opcode::Jump:
    case Opcode::JumpIfFalse:
    case Opcode::JumpIfTrue:
    case Opcode::JumpIfNullish:
    case Opcode::TryBegin:
    case Opcode::IterNext:
    case Opcode::IterNextDestructure:
      return true;
    default:
      return false;
  }
}

// The target's operand depends on the opcode, and has_target, target and set_target must agree on
// it: a new jump-like opcode has to be added to all three. 0 is also a valid target, so has_target
// is what tells the cases apart.
uint32_t Instr::target() const {
  switch (op) {
    case Opcode::Jump:
    case Opcode::TryBegin:
      return a;
    case Opcode::JumpIfFalse:
    case Opcode::JumpIfTrue:
    case Opcode::JumpIfNullish:
      return b;
    case Opcode::IterNext:
    case Opcode::IterNextDestructure:
      return d;
    default:
      return 0;
  }
}

void Instr::set_target(uint32_t t) {
  switch (op) {
    case Opcode::Jump:
    case Opcode::TryBegin:
      a = t;
      break;
    case Opcode::JumpIfFalse:
    case Opcode::JumpIfTrue:
    case Opcode::JumpIfNullish:
      b = t;
      break;
    case Opcode::IterNext:
    case Opcode::IterNextDestructure:
      d = t;
      break;
    default:
      break;
  }
}

// ---- SymbolTable ------------------------------------------------------------

uint32_t SymbolTable::intern(std::string_view name) {
  // The transparent hash lets a string_view be looked up directly, so a known name costs no string
  // allocation.
  auto it = index_.find(name);
  if (it != index_.end()) return it->second;
  // A symbol's number is its position in names, so names may only grow at the end and must stay in
  // step with index_.
  auto sym = static_cast<uint32_t>(names.size());
  index_.emplace(std::string(name), sym);
  names.emplace_back(name);
  if (name == "this") this_sym_ = sym;
  return sym;
}

std::optional<uint32_t> SymbolTable::index_of(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

size_t SymbolTable::index_capacity() const {
  // A node-based map has no fixed slots; its buckets are the nearest measure,
  // never counted below the entries it holds.
  return std::max(index_.bucket_count(), index_.size());
}

// ---- Chunk ------------------------------------------------------------------

Chunk::Chunk() = default;

size_t Chunk::push(const Instr& instr) {
  code.push_back(instr);
  // An empty entry keeps spans aligned with code even when the position is unknown.
  spans.push_back(SpanRef{});
  return code.size() - 1;
}

size_t Chunk::push(const Instr& instr, std::string_view file, uint64_t line, uint64_t column) {
  code.push_back(instr);
  spans.push_back(SpanRef{intern_span_file(file), line, column});
  return code.size() - 1;
}

size_t Chunk::push(const Instr& instr, const std::optional<InstrSpan>& span) {
  if (!span) return push(instr);
  return push(instr, span->file, span->line, span->column);
}

// Returns the position in span_files plus one, because 0 means no span. The first file gives 1,
// and repeated names reuse their number.
uint32_t Chunk::intern_span_file(std::string_view file) {
  // Nearly every span of a chunk names the same file: check the last one first.
  if (last_span_file_ != 0 && span_files[last_span_file_ - 1] == file) return last_span_file_;
  for (size_t i = 0; i < span_files.size(); ++i) {
    if (span_files[i] == file) return last_span_file_ = static_cast<uint32_t>(i + 1);
  }
  span_files.emplace_back(file);
  return last_span_file_ = static_cast<uint32_t>(span_files.size());
}

// The start is the old end of lists. Six words at two per item give a count of 3; words_per_item
// must not be 0, and a remainder would be left outside the count. The words must not point into
// lists itself, as the insert may reallocate it.
ListRef Chunk::add_list(std::span<const uint32_t> words, uint32_t words_per_item) {
  ListRef ref{static_cast<uint32_t>(lists.size()), static_cast<uint32_t>(words.size() / words_per_item)};
  lists.insert(lists.end(), words.begin(), words.end());
  return ref;
}

// The item width must match the one used when the list was added. Destructure uses 2 because each
// name has one symbol and one flag, though all symbols come before the flags. The result is a view
// that may dangle once lists grows.
std::span<const uint32_t> Chunk::list_of(const Instr& instr) const {
  switch (instr.op) {
    case Opcode::NewObject:
      return list_words(instr.list(), 2);
    case Opcode::Destructure:
      return list_words(instr.list(), 2);
    case Opcode::MakeClass:
      return list_words(instr.list(), 3);
    case Opcode::NewArray:
    case Opcode::IterNextDestructure:
    case Opcode::Import:
    case Opcode::Call:
      return list_words(instr.list(), 1);
    default:
      return {};
  }
}

std::optional<InstrSpan> Chunk::span(size_t index) const {
  if (index >= spans.size() || !spans[index].present()) return std::nullopt;
  const SpanRef& s = spans[index];
  return InstrSpan{span_file(s), s.line, s.column};
}

void Chunk::mark_declared(uint32_t sym) {
  // Widening before adding 1 keeps the largest symbol from wrapping to size 0. New slots are 0, so
  // symbols skipped over stay undeclared.
  if (declared.size() <= sym) declared.resize(static_cast<size_t>(sym) + 1, 0);
  declared[sym] = 1;
}

uint64_t Chunk::estimated_size() const {
  SatSum s;
  s.add(248);
  s.add(source_path.size());
  s.add(base_dir.size());
  s.add_mul(288, constants.capacity());
  for (const Value& v : constants) {
    // The visited sets are fresh for each constant, so nothing seen in one constant affects the
    // count of the next.
    VisitedSets visited;
    s.add(v.estimated_size_rec(visited));
  }
  for (const std::string& n : symbols.names) s.add(n.size());
  s.add_mul(24, symbols.names.capacity());
  s.add_mul(32, symbols.index_capacity());
  s.add_mul(56, code.capacity());
  s.add_mul(40, spans.capacity());
  for (const SpanRef& r : spans) {
    // The path length is added per instruction, although the path is stored once: 100 instructions
    // with a 20-byte path add 2000.
    if (r.present()) s.add(span_file(r).size());
  }
  s.add_mul(56, functions.capacity());
  s.add(declared.capacity());
  for (const FunctionEntry& f : functions) {
    s.add(56);
    s.add(f.name.size());
    s.add_mul(296, f.params.capacity());
    if (f.chunk) s.add(f.chunk->estimated_size());
  }
  return s.total;
}

Rc<Chunk> Chunk::deep_clone() const {
  // Copying the chunk copies every list; only the nested chunks are shared by
  // the plain copy, so they are replaced by their own deep copies.
  Rc<Chunk> copy = make_rc<Chunk>(*this);
  for (FunctionEntry& f : copy->functions) {
    // Only the copy's handle is replaced, so the source keeps its own nested chunk. The recursion
    // goes as deep as the functions are nested.
    if (f.chunk) f.chunk = f.chunk->deep_clone();
  }
  return copy;
}

}  // namespace qx
